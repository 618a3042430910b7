;; return_call and return_call_indirect: results, argument moves between frames of different
;; sizes, calls through tables and into host functions, traps, and recursion far deeper than
;; the call-depth limit (20000), which only constant stack use survives.
(module
  (func $print_i32 (import "spectest" "print_i32") (param i32))
  (type $pred (func (param i64) (result i32)))
  (table $t funcref (elem $even_i $odd_i $wide $even))

  (func $even (export "even") (param i64) (result i32)
    (if (result i32) (i64.eqz (local.get 0))
      (then (i32.const 1))
      (else (return_call $odd (i64.sub (local.get 0) (i64.const 1))))))
  (func $odd (export "odd") (param i64) (result i32)
    (if (result i32) (i64.eqz (local.get 0))
      (then (i32.const 0))
      (else (return_call $even (i64.sub (local.get 0) (i64.const 1))))))

  (func $even_i (export "even_indirect") (param i64) (result i32)
    (if (result i32) (i64.eqz (local.get 0))
      (then (i32.const 1))
      (else (return_call_indirect $t (type $pred)
              (i64.sub (local.get 0) (i64.const 1)) (i32.const 1)))))
  (func $odd_i (param i64) (result i32)
    (if (result i32) (i64.eqz (local.get 0))
      (then (i32.const 0))
      (else (return_call_indirect $t (type $pred)
              (i64.sub (local.get 0) (i64.const 1)) (i32.const 0)))))

  ;; An accumulator loop written as tail recursion.
  (func $sum (export "sum") (param i64 i64) (result i64)
    (if (result i64) (i64.eqz (local.get 0))
      (then (local.get 1))
      (else (return_call $sum (i64.sub (local.get 0) (i64.const 1))
                              (i64.add (local.get 1) (local.get 0))))))

  ;; The callee has more parameters and locals than the caller's frame holds; the caller's
  ;; locals must not leak into the callee's.
  (func $wide (param i32 i32 i32 i32) (result i32) (local i64 i32)
    (i32.add (local.get 5)
      (i32.add (i32.add (local.get 0) (local.get 1)) (i32.add (local.get 2) (local.get 3)))))
  (func (export "narrow_to_wide") (param i32) (result i32) (local i32 i32 i32 i32 i32 i32)
    (local.set 6 (i32.const 77777))
    (return_call $wide (local.get 0) (i32.const 10) (i32.const 100) (i32.const 1000)))
  (func (export "wide_indirect") (param i32) (result i32)
    (return_call_indirect $t (param i32 i32 i32 i32) (result i32)
      (local.get 0) (local.get 0) (local.get 0) (local.get 0) (i32.const 2)))

  ;; Several results, and vectors, moved through a tail call.
  (func $swap (param i32 v128) (result v128 i32) (local.get 1) (local.get 0))
  (func (export "swap_lanes") (param i32) (result i32 i32)
    (local v128)
    (return_call $lanes
      (i32.const 5) (i32x4.splat (local.get 0))))
  (func $lanes (param i32 v128) (result i32 i32)
    (call $swap (local.get 0) (local.get 1))
    (drop)
    (i32x4.extract_lane 3)
    (local.get 0))

  ;; Tail call into a host function.
  (func (export "tail_host") (param i32) (return_call $print_i32 (local.get 0)))

  ;; Traps of the indirect form.
  (func (export "indirect_mismatch") (result i32)
    (return_call_indirect $t (type $pred) (i64.const 0) (i32.const 2)))
  (func (export "indirect_out_of_range") (result i32)
    (return_call_indirect $t (type $pred) (i64.const 0) (i32.const 99)))

  ;; Unbounded tail recursion stops at the fuel or epoch budget, never with stack exhaustion.
  (func $spin (export "spin") (param i32) (result i32)
    (return_call $spin (i32.add (local.get 0) (i32.const 1))))
)

(assert_return (invoke "even" (i64.const 0)) (i32.const 1))
(assert_return (invoke "even" (i64.const 7)) (i32.const 0))
(assert_return (invoke "even" (i64.const 1000000)) (i32.const 1))
(assert_return (invoke "odd" (i64.const 1000001)) (i32.const 1))
(assert_return (invoke "even_indirect" (i64.const 1000000)) (i32.const 1))
(assert_return (invoke "even_indirect" (i64.const 99999)) (i32.const 0))
(assert_return (invoke "sum" (i64.const 1000000) (i64.const 0)) (i64.const 500000500000))
(assert_return (invoke "narrow_to_wide" (i32.const 1)) (i32.const 1111))
(assert_return (invoke "wide_indirect" (i32.const 3)) (i32.const 12))
(assert_return (invoke "swap_lanes" (i32.const 9)) (i32.const 9) (i32.const 5))
(assert_return (invoke "tail_host" (i32.const 3)))
(assert_trap (invoke "indirect_mismatch") "indirect call type mismatch")
(assert_trap (invoke "indirect_out_of_range") "undefined element")

;; A tail call must produce exactly the caller's results.
(assert_invalid
  (module
    (func $f (result i64) (i64.const 0))
    (func (result i32) (return_call $f)))
  "type mismatch")
(assert_invalid
  (module
    (type $t (func (result i64)))
    (table 1 funcref)
    (func (result i32) (return_call_indirect (type $t) (i32.const 0))))
  "type mismatch")
(assert_invalid
  (module
    (func $f (param i32) (result i32) (local.get 0))
    (func (result i32) (return_call $f (i64.const 1))))
  "type mismatch")
(assert_invalid
  (module (func (return_call 3)))
  "unknown function")
;; Code after a tail call is unreachable, so its stack is polymorphic.
(module
  (func $f (result i32) (i32.const 1))
  (func (export "after") (result i32) (return_call $f) (i64.const 0) (drop) (i32.add)))
(assert_return (invoke "after") (i32.const 1))

;; Through an imported wasm function of another instance.
(module $callee
  (func (export "id") (param i32) (result i32) (local.get 0))
  (func (export "count_down") (param i32) (result i32)
    (if (result i32) (i32.eqz (local.get 0))
      (then (i32.const 42))
      (else (return_call 1 (i32.sub (local.get 0) (i32.const 1)))))))
(register "callee" $callee)
(module
  (func $id (import "callee" "id") (param i32) (result i32))
  (func $down (import "callee" "count_down") (param i32) (result i32))
  (table funcref (elem $id))
  (func (export "via_import") (param i32) (result i32) (return_call $id (local.get 0)))
  (func (export "via_table") (param i32) (result i32)
    (return_call_indirect (param i32) (result i32) (local.get 0) (i32.const 0)))
  (func (export "down") (result i32) (return_call $down (i32.const 100000))))
(assert_return (invoke "via_import" (i32.const 17)) (i32.const 17))
(assert_return (invoke "via_table" (i32.const 18)) (i32.const 18))
(assert_return (invoke "down") (i32.const 42))
