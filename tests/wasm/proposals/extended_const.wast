;; Extended constant expressions: integer add, sub and mul in global initialisers and in
;; segment offsets, reading imported globals.
(module
  (global $g (import "spectest" "global_i32") i32)
  (global (export "a") i32 (i32.add (global.get $g) (i32.const 1)))
  (global (export "b") i32 (i32.mul (i32.sub (global.get $g) (i32.const 6)) (i32.const 2)))
  (global (export "wrap32") i32 (i32.add (i32.const 0x7fffffff) (i32.const 1)))
  (global (export "wrap64") i64 (i64.add (i64.const 0x7fffffffffffffff) (i64.const 1)))
  (global (export "d") i64 (i64.mul (i64.const 3) (i64.sub (i64.const 5) (i64.const 7))))
  (global (export "deep") i32
    (i32.add (i32.add (i32.add (i32.const 1) (i32.const 2)) (i32.add (i32.const 3) (i32.const 4)))
             (i32.mul (i32.const 5) (i32.sub (i32.const 0) (i32.const 1)))))
  (memory 1)
  (data (i32.add (global.get $g) (i32.const 4)) "hi")
  (func (export "load") (param i32) (result i32) (i32.load8_u (local.get 0)))
  (table 10 funcref)
  (elem (i32.sub (i32.const 10) (i32.const 1)) $f)
  (func $f (result i32) (i32.const 42))
  (func (export "call9") (result i32) (call_indirect (result i32) (i32.const 9)))
)
(assert_return (get "a") (i32.const 667))
(assert_return (get "b") (i32.const 1320))
(assert_return (get "wrap32") (i32.const 0x80000000))
(assert_return (get "wrap64") (i64.const 0x8000000000000000))
(assert_return (get "d") (i64.const -6))
(assert_return (get "deep") (i32.const 5))
(assert_return (invoke "load" (i32.const 670)) (i32.const 104))
(assert_return (invoke "load" (i32.const 671)) (i32.const 105))
(assert_return (invoke "call9") (i32.const 42))

;; An offset computed past the end still traps at instantiation.
(assert_trap
  (module (memory 1) (data (i32.mul (i32.const 65536) (i32.const 1)) "x"))
  "out of bounds memory access")

(assert_invalid (module (global i32 (i32.add (i32.const 1) (i64.const 2)))) "type mismatch")
(assert_invalid (module (global i64 (i64.mul (i64.const 1)))) "type mismatch")
(assert_invalid (module (global i32 (i32.add (i32.const 1) (i32.const 2) (i32.const 3)))) "type mismatch")
(assert_invalid (module (global i64 (i32.add (i32.const 1) (i32.const 2)))) "type mismatch")
(assert_invalid (module (global i32 (i32.div_s (i32.const 1) (i32.const 1)))) "constant expression required")
(assert_invalid (module (global i32 (i32.and (i32.const 1) (i32.const 1)))) "constant expression required")
