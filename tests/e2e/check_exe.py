#!/usr/bin/env python3
"""Checks what launcher.exe carries for a clean Windows machine: it imports
only system DLLs, and it has a version resource with the project's version.

    check_exe.py OBJDUMP launcher.exe VERSION
"""
import subprocess
import sys

objdump, exe, version = sys.argv[1:4]
failures = []

headers = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
dlls = sorted(line.split(":", 1)[1].strip().lower() for line in headers.splitlines()
              if line.strip().startswith("DLL Name:"))
if dlls != ["kernel32.dll", "msvcrt.dll"]:
    failures.append(f"imports {dlls}, expected only KERNEL32.dll and msvcrt.dll")

data = open(exe, "rb").read()
def utf16(text):
    return text.encode("utf-16-le")
for name, value in (("ProductName", "launcher"), ("FileVersion", version),
                    ("ProductVersion", version), ("OriginalFilename", "launcher.exe")):
    # A version string entry: the name, padding to 32 bits, then the value.
    at = data.find(utf16(name + "\0"))
    tail = data[at:at + 128] if at >= 0 else b""
    if at < 0 or utf16(value + "\0") not in tail:
        failures.append(f"no version entry {name} = {value}")

for failure in failures:
    print("FAIL", failure)
sys.exit(1 if failures else 0)
