#!/usr/bin/env python3
"""What each kernel of the cuda build costs, read from its compiled code: registers,
spilled bytes, theoretical occupancy on an sm_80 multiprocessor, and the SASS instruction
mix (total, FP32, half/bfloat16 pairs, byte permutes, calls, convergence barriers and warp
or block barriers, global loads by width, shuffles).

    kernel_report.py <cuda build folder> [--kernels REGEX] [--all] [--markdown]

Only the project's own kernels unless --all (Thrust's and CUB's too).

No GPU is needed: the figures come from cuobjdump (resource usage, SASS and the ELF's
launch bounds). cuobjdump and the nvdisasm it calls are taken from the CUDA toolkit beside
nvcc when it has them, else from PATH, else from the Python environment's
nvidia-cuda-cuobjdump and nvidia-cuda-nvdisasm packages (scripts/install_python.sh installs
them where the toolkit lacks them). Fails when a kernel spills to local memory.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parent.parent

# One sm_80 multiprocessor (the CUDA occupancy calculator's figures for compute 8.0).
SM80 = dict(registers=65536, register_unit=256, max_warps=64, max_blocks=32,
            shared=167936, shared_per_block_reserved=1024, shared_unit=128)

FP32 = {"FADD", "FMUL", "FFMA", "FMNMX", "FSETP", "FSEL", "FSET", "FCHK", "FSWZADD"}
HALF = {"HADD2", "HMUL2", "HFMA2", "HSETP2", "HMNMX2", "HSET2"}
BARRIERS = {"BSSY", "BSYNC", "WARPSYNC", "BAR"}
LOAD_WIDTHS = {"U8": 8, "S8": 8, "U16": 16, "S16": 16, "64": 64, "128": 128}


def tool(name):
    """The path of a CUDA binary utility (see the module's text)."""
    nvcc = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
    beside = pathlib.Path(nvcc).resolve().parent / name
    if beside.is_file():
        return str(beside)
    found = shutil.which(name)
    if found:
        return found
    purelib = pathlib.Path(sysconfig.get_paths()["purelib"])
    for candidate in sorted(purelib.glob(f"nvidia/cu*/bin/{name}")):
        return str(candidate)
    sys.exit(f"kernel_report: no {name}: install the CUDA toolkit's, or "
             f"pip install nvidia-cuda-cuobjdump nvidia-cuda-nvdisasm")


def demangle(names):
    if not names:
        return {}
    filt = shutil.which("c++filt")
    if filt is None:
        return {n: n for n in names}
    out = subprocess.run([filt], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    short = {}
    for mangled, plain in zip(names, out):
        plain = re.sub(r"^void ", "", plain).replace("(anonymous namespace)::", "")
        depth, end = 0, len(plain)
        for i, ch in enumerate(plain):  # the name ends at the argument list's "("
            if ch == "<":
                depth += 1
            elif ch == ">":
                depth -= 1
            elif ch == "(" and depth == 0:
                end = i
                break
        short[mangled] = plain[:end]
    return short


def resource_usage(cuobjdump, obj):
    text = subprocess.run([cuobjdump, "-res-usage", str(obj)], capture_output=True, text=True,
                          check=True).stdout
    usage, name = {}, None
    for line in text.splitlines():
        match = re.match(r"\s*Function (\S+):", line)
        if match:
            name = match.group(1)
            continue
        match = re.match(r"\s*REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)", line)
        if match and name:
            usage[name] = dict(zip(("registers", "stack", "shared", "local"),
                                   map(int, match.groups())))
            name = None
    return usage


def launch_bounds(cuobjdump, obj):
    """Kernel -> its maximum block size (__launch_bounds__), where it declares one."""
    text = subprocess.run([cuobjdump, "-elf", str(obj)], capture_output=True, text=True,
                          check=True).stdout
    bounds, name, expect = {}, None, False
    for line in text.splitlines():
        match = re.match(r"^\.nv\.info\.(\S+)", line)
        if match:
            name = match.group(1)
            continue
        if "EIATTR_MAX_THREADS" in line:
            expect = True
            continue
        if expect and line.strip().startswith("Value:") and name:
            x, y, z = (int(v, 16) for v in line.split()[1:4])
            bounds[name] = x * y * z
            expect = False
    return bounds


def sass(cuobjdump, obj):
    """Kernel -> its list of SASS opcodes (with modifiers, predicates dropped)."""
    text = subprocess.run([cuobjdump, "-sass", str(obj)], capture_output=True, text=True,
                          check=True).stdout
    code, name = {}, None
    for line in text.splitlines():
        match = re.match(r"\s*Function : (\S+)", line)
        if match:
            name = match.group(1)
            code[name] = []
            continue
        match = re.match(r"\s*/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)", line)
        if match and name:
            code[name].append(match.group(1))
    return code


def occupancy(registers, shared, block):
    """Theoretical resident warps of 64 on one sm_80 multiprocessor."""
    warps_per_block = -(-block // 32)
    per_warp = -(-max(registers, 1) * 32 // SM80["register_unit"]) * SM80["register_unit"]
    by_registers = (SM80["registers"] // per_warp) // warps_per_block
    unit = SM80["shared_unit"]
    per_block = -(-shared // unit) * unit + SM80["shared_per_block_reserved"]
    by_shared = SM80["shared"] // per_block
    by_warps = SM80["max_warps"] // warps_per_block
    blocks = min(by_registers, by_shared, by_warps, SM80["max_blocks"])
    return blocks * warps_per_block


def mix(opcodes):
    count = dict(total=0, fp32=0, half=0, prmt=0, calls=0, barriers=0, shfl=0,
                 ldg8=0, ldg16=0, ldg32=0, ldg64=0, ldg128=0, local=0)
    for op in opcodes:
        parts = op.split(".")
        base = parts[0]
        if base == "NOP":
            continue
        count["total"] += 1
        if base in FP32:
            count["fp32"] += 1
        elif base in HALF:
            count["half"] += 1
        elif base == "PRMT":
            count["prmt"] += 1
        elif base == "CALL":
            count["calls"] += 1
        elif base in BARRIERS:
            count["barriers"] += 1
        elif base == "SHFL":
            count["shfl"] += 1
        elif base == "LDG":
            width = next((LOAD_WIDTHS[p] for p in parts[1:] if p in LOAD_WIDTHS), 32)
            count[f"ldg{width}"] += 1
        elif base in ("LDL", "STL"):
            count["local"] += 1
    return count


STACK_WALKS = ("adjoints.cu", "closest_point.cu", "gradient.cu", "grid.cu")


def report(build, pattern, everything):
    cuobjdump = tool("cuobjdump")
    os.environ.setdefault("NVDISASM_PATH", str(pathlib.Path(tool("nvdisasm")).parent))
    objects = sorted(build.glob("**/vortan_core.dir/**/*.cu.o"))
    if not objects:
        sys.exit(f"kernel_report: no CUDA objects of the library under {build}")
    rows = []
    for obj in objects:
        usage = resource_usage(cuobjdump, obj)
        bounds = launch_bounds(cuobjdump, obj)
        code = sass(cuobjdump, obj)
        names = demangle(sorted(code))
        for mangled, opcodes in sorted(code.items()):
            name = names.get(mangled, mangled)
            if pattern and not re.search(pattern, name):
                continue
            if not everything and name.startswith(("cub::", "thrust::")):
                continue
            use = usage.get(mangled, dict(registers=0, stack=0, shared=0, local=0))
            block = bounds.get(mangled, 256)  # no bound declared: the usual 256 threads
            warps = occupancy(use["registers"], use["shared"], block)
            rows.append(dict(kernel=name, source=obj.name.removesuffix(".o"), block=block,
                             registers=use["registers"], spill=use["local"] + use["stack"],
                             occupancy=round(100 * warps / SM80["max_warps"]), **mix(opcodes)))
    return rows


COLUMNS = [("kernel", "kernel"), ("block", "block"), ("registers", "regs"),
           ("spill", "spill B"), ("occupancy", "occ %"), ("total", "SASS"), ("fp32", "FP32"),
           ("half", "half2"), ("prmt", "PRMT"), ("calls", "CALL"), ("barriers", "barriers"),
           ("shfl", "SHFL"), ("ldg8", "LDG 8"), ("ldg16", "LDG 16"), ("ldg32", "LDG 32"),
           ("ldg64", "LDG 64"), ("ldg128", "LDG 128")]


def table(rows, markdown):
    head = [title for _, title in COLUMNS]
    body = [[str(row[key]) for key, _ in COLUMNS] for row in rows]
    if markdown:
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(cells) + " |" for cells in body]
        return "\n".join(lines)
    widths = [max(len(c) for c in column) for column in zip(head, *body)]
    fmt = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                  for i, (c, w) in enumerate(zip(cells, widths)))
    return "\n".join([fmt(head)] + [fmt(cells) for cells in body])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--kernels", help="only kernels whose name matches this regex")
    parser.add_argument("--all", action="store_true", help="also Thrust's and CUB's kernels")
    parser.add_argument("--markdown", action="store_true")
    args = parser.parse_args()
    rows = report(args.build.resolve(), args.kernels, args.all)
    if not rows:
        sys.exit("kernel_report: no kernel matched")
    print(table(rows, args.markdown))
    # These walks keep a per-thread stack of tree nodes in local memory by design (a fixed
    # array, one entry per level); their ptxas reports show no spill stores. Every other
    # kernel must keep all of its state in registers and shared memory.
    spilling = [row["kernel"] for row in rows
                if (row["spill"] or row["local"]) and row["source"] not in STACK_WALKS]
    if spilling:
        sys.exit("kernel_report: kernels using local memory (spills): " + ", ".join(spilling))


if __name__ == "__main__":
    main()
