# Writes MDCharacterTables.h: python3 MDCharacterTables.py MDCharacterTables.h
# (the tables follow the Unicode version of the Python that runs it).
import unicodedata, sys
def ranges(pred):
    out=[]; start=None
    for c in range(0x10000):
        ok = pred(c)
        if ok and start is None: start=c
        if not ok and start is not None: out.append((start,c-1)); start=None
    if start is not None: out.append((start,0xFFFF))
    return out
def cat(c): 
    if 0xD800 <= c <= 0xDFFF: return 'Cs'
    return unicodedata.category(chr(c))
alnum = ranges(lambda c: cat(c)[0] in 'LMN')
letter = ranges(lambda c: cat(c)[0] == 'L')
digit = ranges(lambda c: cat(c) == 'Nd')
lower=[]
for c in range(0x10000):
    if 0xD800 <= c <= 0xDFFF: continue
    l = chr(c).lower()
    if len(l)==1 and ord(l)!=c and ord(l) < 0x10000: lower.append((c,ord(l)))
def emit(name, rs):
    s = "const MDCharacterRange %s[] = {\n" % name
    line=""
    for a,b in rs:
        item="{0x%04X, 0x%04X}, " % (a,b)
        if len(line)+len(item) > 96: s += "    "+line.rstrip()+"\n"; line=""
        line+=item
    s += "    "+line.rstrip()+"\n};\n"
    return s
out = ["// Generated from the Unicode %s character database (BMP only): the classes the\n// Markdown rules test, as sorted inclusive ranges of UTF-16 code units.\n// Surrogate code units belong to no class.\n" % unicodedata.unidata_version,
       "#pragma once\n\n#include <cstdint>\n\nnamespace tessaline::mdtables {\n\nstruct MDCharacterRange {\n    char16_t first;\n    char16_t last;\n};\n\nstruct MDCaseMapping {\n    char16_t upper;\n    char16_t lower;\n};\n\n",
       "// Letters, marks and numbers.\n", emit("kAlphanumeric", alnum), "\n// Letters.\n", emit("kLetter", letter), "\n// Decimal digits.\n", emit("kDecimalDigit", digit)]
s = "\n// Simple one-to-one lower-case mappings.\nconst MDCaseMapping kLowercase[] = {\n"
line=""
for a,b in lower:
    item="{0x%04X, 0x%04X}, " % (a,b)
    if len(line)+len(item) > 96: s += "    "+line.rstrip()+"\n"; line=""
    line+=item
s += "    "+line.rstrip()+"\n};\n"
out.append(s)
out.append("\n} // namespace tessaline::mdtables\n")
open(sys.argv[1],"w").write("".join(out))
print(len(alnum),len(letter),len(digit),len(lower))
