#!/usr/bin/env python3
"""Shows from the PTX of the cuda target that the traversal kernels contract nothing on
their own, so that the two forms of a leaf's exact sum (query-major and transposed) give
every query the same bits.

Both forms evaluate the same per-primitive term and add in the same butterfly order; they
differ only in where the term is inlined. If the compiler were free to fuse a multiply
with a following add (nvcc's default, --fmad=true), each inlined copy could be fused
differently, and with the adds around it. The file is compiled with -fmad=false: every
float add, subtract and multiply then carries an explicit rounding mode in PTX, which
ptxas never fuses either, and every fma in it is one the source (or the math library)
writes. This script compiles the file to PTX exactly as the build does and fails if a
traversal kernel holds a float add, subtract or multiply without a rounding mode.

    check_ptx.py <cuda build folder> [source ...]   (default: src/cpp/kernels/traversal.cu)
"""

import json
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
KERNELS = ("compute_winding_numbers_kernel", "compute_winding_numbers_single_leaf_kernel")
# f32 add/sub/mul whose modifiers include no rounding mode (.rn, .rz, .rm, .rp): PTX lets
# the code generator fuse exactly these into fma.
CONTRACTIBLE = re.compile(r"^\s*(?:@!?%p\d+\s+)?(add|sub|mul)((?:\.(?:ftz|sat))*)\.f32\s")
FMA = re.compile(r"^\s*(?:@!?%p\d+\s+)?fma\.rn[.a-z]*\.f32\s")
INSTRUCTION = re.compile(r"^\s*(?:@!?%p\d+\s+)?[a-z][a-z0-9_.]*[\s;]")


def ptx_command(build, source):
    """The build's compile command of `source`, turned into one that writes PTX."""
    commands = json.loads((build / "compile_commands.json").read_text())
    for entry in commands:
        if pathlib.Path(entry["file"]).resolve() == source:
            break
    else:
        sys.exit(f"check_ptx: {source} is not compiled in {build}")
    words = shlex.split(entry["command"])
    if "ccache" in pathlib.Path(words[0]).name:
        words = words[1:]
    out, skip = [], False
    arch = None
    for word in words:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT", "-c"):
            skip = word != "-c"
            continue
        if word == "-MD" or word == str(source) or pathlib.Path(word).name == source.name:
            continue
        match = re.match(r"--generate-code=arch=compute_(\d+)", word)
        if match:
            arch = match.group(1)
            continue
        out.append(word)
    if arch is None:
        sys.exit("check_ptx: no --generate-code in the compile command")
    return out + [f"-arch=compute_{arch}", "-ptx", str(source)], entry["directory"]


def entries(ptx):
    """Kernel name -> the lines of its body."""
    bodies, name, depth, lines = {}, None, 0, []
    for line in ptx.splitlines():
        if name is None:
            match = re.match(r"\s*\.(?:visible|weak)?\s*\.entry\s+(\S+?)\(", line)
            if match:
                name, depth, lines = match.group(1), 0, []
            continue
        depth += line.count("{") - line.count("}")
        lines.append(line)
        if depth == 0 and "}" in line:
            bodies[name] = lines
            name = None
    return bodies


def check(build, source):
    command, directory = ptx_command(build, source)
    with tempfile.TemporaryDirectory() as folder:
        target = pathlib.Path(folder) / "out.ptx"
        subprocess.run(command + ["-o", str(target)], cwd=directory, check=True)
        ptx = target.read_text()
    failures = 0
    checked = 0
    for name, body in sorted(entries(ptx).items()):
        if not any(kernel in name for kernel in KERNELS):
            continue
        checked += 1
        loose = [line.strip() for line in body if CONTRACTIBLE.match(line)]
        fused = sum(1 for line in body if FMA.match(line))
        instructions = sum(1 for line in body if INSTRUCTION.match(line))
        status = "ok" if not loose else "CONTRACTIBLE"
        print(f"check_ptx: {source.name} {name}: {instructions} instructions, {fused} fma, "
              f"{len(loose)} float add/sub/mul without rounding mode: {status}")
        for line in loose[:5]:
            print(f"    {line}")
        failures += bool(loose)
    if checked == 0:
        sys.exit(f"check_ptx: no traversal kernel in the PTX of {source}")
    return failures


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = pathlib.Path(sys.argv[1]).resolve()
    sources = [pathlib.Path(s) for s in sys.argv[2:]] or [pathlib.Path("src/cpp/kernels/traversal.cu")]
    failures = sum(check(build, (ROOT / s).resolve()) for s in sources)
    if failures:
        sys.exit(f"check_ptx: {failures} kernel(s) leave float operations to contraction")
    print("check_ptx: the traversal kernels contract nothing beyond the fma the source writes")


if __name__ == "__main__":
    main()
