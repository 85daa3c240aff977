#!/usr/bin/env python3
# Rewrites the HEADERS list of src/Makevars and src/Makevars.win from the
# headers present in src/ (R's build does not follow #include).
import glob, os, re

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
headers = sorted(os.path.basename(h) for h in glob.glob(os.path.join(here, "*.h")))
for name in ("Makevars", "Makevars.win"):
    path = os.path.join(here, name)
    text = open(path).read()
    lines, current = [], "HEADERS ="
    for h in headers:
        if len(current) + len(h) + 1 > 76:
            lines.append(current + " \\")
            current = "  " + h
        else:
            current += " " + h
    lines.append(current)
    text = re.sub(r"HEADERS =(?:.*\\\n)*.*\n", "\n".join(lines) + "\n", text)
    open(path, "w").write(text)
