;; Vectors take two frame slots: mixed parameters, locals, block parameters and results,
;; branches carrying vectors over scalars, calls, globals, select and loops whose vector
;; accumulators live in registers on the compiling tier.
(module
  (global $g (mut v128) (v128.const i32x4 1 2 3 4))
  (memory 1)

  ;; Parameters and results of mixed widths.
  (func $mix (export "mix") (param i32 v128 f64 v128 i64) (result i64 v128 i32)
    (local.get 4)
    (i32x4.add (local.get 1) (local.get 3))
    (i32.add (local.get 0) (i32.trunc_f64_s (local.get 2))))
  (func (export "call_mix") (result i32)
    (local v128 i32 i64)
    (call $mix (i32.const 10) (v128.const i32x4 1 1 1 1) (f64.const 5.5)
               (v128.const i32x4 2 3 4 5) (i64.const 7))
    (local.set 1)
    (local.set 0)
    (local.set 2)
    ;; 15 + lane 3 of (3 4 5 6) + 7
    (i32.add (i32.add (local.get 1) (i32x4.extract_lane 3 (local.get 0)))
             (i32.wrap_i64 (local.get 2))))

  ;; A block that takes a scalar and a vector and gives them back swapped in order.
  (func (export "block_params") (param i32 v128) (result v128 i32)
    (local.get 0)
    (local.get 1)
    (block (param i32 v128) (result v128 i32)
      (local.set 1)
      (local.set 0)
      (local.get 1)
      (local.get 0)))

  ;; br_table carrying a vector out of nested blocks, over an i32 below it on the stack.
  (func (export "br_vector") (param i32) (result i32)
    (i32.const 1000)
    (block (result v128)
      (block (result v128)
        (block (result v128)
          (v128.const i32x4 7 7 7 7)
          (local.get 0)
          (br_table 0 1 2))
        (i32x4.mul (v128.const i32x4 2 2 2 2)))
      (i32x4.add (v128.const i32x4 1 1 1 1)))
    (i32x4.extract_lane 0)
    (i32.add))

  ;; A loop with two vector accumulators and a scalar counter.
  (func (export "loop_sum") (param i32) (result i32)
    (local $i i32) (local $a v128) (local $b v128)
    (local.set $b (v128.const i32x4 1 1 1 1))
    (block $done
      (loop $l
        (br_if $done (i32.ge_u (local.get $i) (local.get 0)))
        (local.set $a (i32x4.add (local.get $a) (local.get $b)))
        (local.set $b (i32x4.shl (local.get $b) (i32.const 1)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
    (i32.add (i32x4.extract_lane 0 (local.get $a)) (i32x4.extract_lane 3 (local.get $b))))

  ;; Vectors through a store and back, and through a global.
  (func (export "via_memory_and_global") (param v128) (result v128)
    (v128.store offset=8 (i32.const 0) (local.get 0))
    (global.set $g (i32x4.add (global.get $g) (v128.load offset=8 (i32.const 0))))
    (global.get $g))

  ;; select on vectors, and a vector local overwritten while a copy of it waits on the stack.
  (func (export "select_and_swap") (param v128 v128 i32) (result v128)
    (local.get 0)
    (local.set 0 (local.get 1))
    (local.get 0)
    (i8x16.sub)
    (local.get 0)
    (local.get 2)
    (select))

  ;; An if with a vector result, the condition a compare of lanes.
  (func (export "if_vector") (param v128) (result i32)
    (if (result v128) (i32x4.all_true (local.get 0))
      (then (i32x4.splat (i32.const 5)))
      (else (i32x4.splat (i32.const 9))))
    (i32x4.extract_lane 2))
)

(assert_return (invoke "call_mix") (i32.const 28))
(assert_return (invoke "mix" (i32.const 1) (v128.const i32x4 1 2 3 4) (f64.const 2.0)
                             (v128.const i32x4 10 20 30 40) (i64.const -1))
  (i64.const -1) (v128.const i32x4 11 22 33 44) (i32.const 3))
(assert_return (invoke "block_params" (i32.const 3) (v128.const i64x2 5 6))
  (v128.const i64x2 5 6) (i32.const 3))
(assert_return (invoke "br_vector" (i32.const 0)) (i32.const 1015))
(assert_return (invoke "br_vector" (i32.const 1)) (i32.const 1008))
(assert_return (invoke "br_vector" (i32.const 2)) (i32.const 1007))
(assert_return (invoke "br_vector" (i32.const 9)) (i32.const 1007))
(assert_return (invoke "loop_sum" (i32.const 0)) (i32.const 1))
(assert_return (invoke "loop_sum" (i32.const 5)) (i32.const 63))
(assert_return (invoke "via_memory_and_global" (v128.const i32x4 10 20 30 40))
  (v128.const i32x4 11 22 33 44))
(assert_return (invoke "via_memory_and_global" (v128.const i32x4 1 1 1 1))
  (v128.const i32x4 12 23 34 45))
(assert_return (invoke "select_and_swap" (v128.const i8x16 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5)
                                         (v128.const i8x16 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1)
                                         (i32.const 1))
  (v128.const i8x16 4 4 4 4 4 4 4 4 4 4 4 4 4 4 4 4))
(assert_return (invoke "select_and_swap" (v128.const i8x16 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5)
                                         (v128.const i8x16 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1)
                                         (i32.const 0))
  (v128.const i8x16 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1))
(assert_return (invoke "if_vector" (v128.const i32x4 1 2 3 4)) (i32.const 5))
(assert_return (invoke "if_vector" (v128.const i32x4 1 0 3 4)) (i32.const 9))
