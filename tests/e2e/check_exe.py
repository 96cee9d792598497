#!/usr/bin/env python3
"""Checks what launcher.exe carries for a clean Windows machine: it imports
only system DLLs, it has a version resource with the project's version, and
an application manifest that makes narrow text UTF-8 and asks for no elevation.

    check_exe.py OBJDUMP launcher.exe VERSION
"""
import re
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

# The manifest is stored as it was written, in UTF-8.
manifest = re.search(rb"<assembly .*?</assembly>", data, re.S)
if not manifest:
    failures.append("no application manifest")
else:
    text = manifest.group(0)
    for needed in (rb'<activeCodePage[^>]*>UTF-8</activeCodePage>',
                   rb'<requestedExecutionLevel level="asInvoker"',
                   rb'<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"'):
        if not re.search(needed, text):
            failures.append(f"the manifest lacks {needed.decode()}")

for failure in failures:
    print("FAIL", failure)
sys.exit(1 if failures else 0)
