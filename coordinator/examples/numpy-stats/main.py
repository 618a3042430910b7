"""Sample task: summary statistics of the numbers in an input file, computed with NumPy."""

import json
import os
import sys

import numpy as np

inputs = os.environ["VELLOQUIN_INPUT_DIR"]
name = sys.argv[1] if len(sys.argv) > 1 else "numbers.txt"
values = np.loadtxt(os.path.join(inputs, name), dtype=np.int64)
print(f"read {values.size} numbers from {name}")
result = {"count": int(values.size), "sum": int(values.sum()), "mean": float(values.mean()),
          "dot": int(values @ values)}
print(f"sum {result['sum']}, mean {result['mean']}")
with open(os.environ["VELLOQUIN_OUTPUT_PATH"], "w") as f:
    f.write(json.dumps(result, sort_keys=True) + "\n")
