#!/usr/bin/env python3
"""Checks what launcher.exe (or launcher-held.exe) carries for a clean
Windows machine: it imports only system DLLs, it is small, it has a version
resource with the project's version and its own file name, and an
application manifest that asks for no elevation. With a source folder and a
toolchain file it also builds the program a second time, in a folder of its
own, and expects the very same bytes.

    check_exe.py OBJDUMP EXE VERSION [SOURCE_DIR TOOLCHAIN_FILE]
"""
import os
import re
import shutil
import subprocess
import sys

objdump, exe, version = sys.argv[1:4]
exe_name = os.path.basename(exe)
failures = []
MAX_SIZE = 32 * 1024

size = os.path.getsize(exe)
if size > MAX_SIZE:
    failures.append(f"{exe_name} is {size} bytes, more than {MAX_SIZE}")

headers = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
dlls = sorted(line.split(":", 1)[1].strip().lower() for line in headers.splitlines()
              if line.strip().startswith("DLL Name:"))
if dlls != ["kernel32.dll", "msvcrt.dll"]:
    failures.append(f"imports {dlls}, expected only KERNEL32.dll and msvcrt.dll")

data = open(exe, "rb").read()
def utf16(text):
    return text.encode("utf-16-le")
for name, value in (("ProductName", "launcher"), ("FileVersion", version),
                    ("ProductVersion", version), ("OriginalFilename", exe_name)):
    # A version string entry: the name, padding to 32 bits, then the value.
    at = data.find(utf16(name + "\0"))
    tail = data[at:at + 128] if at >= 0 else b""
    if at < 0 or utf16(value + "\0") not in tail:
        failures.append(f"no version entry {name} = {value}")

# The manifest is stored as it was written, in UTF-8.
manifest = re.search(rb"<assembly .*?</assembly>", data, re.S)
if not manifest:
    failures.append("no application manifest")
else:
    text = manifest.group(0)
    for needed in (rb'<requestedExecutionLevel level="asInvoker"',
                   rb'<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"'):
        if not re.search(needed, text):
            failures.append(f"the manifest lacks {needed.decode()}")

if len(sys.argv) > 4:
    # A second build from the same sources, in another folder and at another
    # time: a time stamp or a build path in the binary shows as a difference.
    source, toolchain = sys.argv[4:6]
    second = os.path.join(os.path.dirname(os.path.abspath(exe)), "second-build-" + exe_name[:-4])
    shutil.rmtree(second, ignore_errors=True)
    for command in (["cmake", "-S", source, "-B", second, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DCMAKE_TOOLCHAIN_FILE=" + toolchain],
                    ["cmake", "--build", second, "--target", exe_name[:-4]]):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    again = open(os.path.join(second, exe_name), "rb").read()
    if again != data:
        differ = next((i for i, (a, b) in enumerate(zip(again, data)) if a != b), min(len(again), len(data)))
        failures.append(f"a second build differs, first at byte {differ} ({len(again)} and {len(data)} bytes)")
    else:
        shutil.rmtree(second, ignore_errors=True)

for failure in failures:
    print("FAIL", failure)
sys.exit(1 if failures else 0)
