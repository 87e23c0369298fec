#!/usr/bin/python3
"""Builds the Calc extension's generated parts and packs the extension.

  make_extension.py generate --xlsheet XLSHEET --addin XLL --help-table TSV --version V --out DIR
      asks the add-in for its functions (xlsheet --json --list-functions: the xlfRegister calls it
      makes when opened, and its long name) and writes from them DIR/XFunctions.idl (the interface
      Calc calls), DIR/CalcAddIns.xcu (names, arguments and, from the help table TSV, the one-line
      descriptions for the Function Wizard), DIR/description.xml, DIR/description-en.txt and
      DIR/META-INF/manifest.xml. A registered function or argument that the table does not
      describe, or a line of the table that names none, stops the build.
  make_extension.py pack --out OXT --dir DIR NAME=PATH...
      zips DIR's generated files and each PATH under NAME into OXT.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import zipfile
from xml.sax.saxutils import escape, quoteattr

MODULE = ("org", "korvane", "calc")
INTERFACE = "XFunctions"
IMPLEMENTATION = "org.korvane.calc.AddIn"
EXTENSION_ID = "org.korvane.calc"
CALLER = "Caller"
CATEGORY = "Add-In"  # Calc has only its built-in categories

# The bridge's own function, beside the add-in's.
TICK = {"method": "KvTick", "name": "KVTICK", "arguments": ["MilliSec"]}

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def fail(message):
    sys.stderr.write("make_extension.py: %s\n" % message)
    sys.exit(1)


def list_functions(xlsheet, addin):
    run = subprocess.run([xlsheet, "--json", "--list-functions", "--addin", addin],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if run.returncode != 0:
        fail("%s --list-functions failed (status %d): %s" % (xlsheet, run.returncode,
                                                            run.stderr.decode(errors="replace")))
    long_name, functions = None, []
    for line in run.stdout.decode("latin-1").splitlines():
        event = json.loads(line)
        if "addin" in event:
            long_name = event["addin"]
        elif "function" in event:
            functions.append(event)
    if not functions:
        fail("the add-in %s registered no function" % addin)
    return long_name or os.path.basename(addin), functions


def read_help(path):
    """The help table: {NAME: text} for functions, {NAME.ARGUMENT: text} for arguments, names in
    upper case (the table matches them without regard to case)."""
    texts = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            name, tab, text = line.partition("\t")
            if not tab or not name or not text.strip():
                fail("%s:%d: not NAME<TAB>text: %r" % (path, number, line))
            if name.upper() in texts:
                fail("%s:%d: %s is described twice" % (path, number, name))
            texts[name.upper()] = text.strip()
    return texts


def attach_help(functions, texts, path):
    """Each function's and argument's line of the help table; every line of the table used."""
    used, missing = set(), []
    for f in functions:
        keys = [f["name"]] + ["%s.%s" % (f["name"], a.upper()) for a in f["arguments"]]
        missing += [k for k in keys if k not in texts]
        used.update(keys)
        f["description"] = texts.get(keys[0], "")
        f["argument_descriptions"] = [texts.get(k, "") for k in keys[1:]]
    if missing:
        fail("%s describes no %s: every registered function and argument needs its line there"
             % (path, ", ".join(missing)))
    unknown = sorted(set(texts) - used)
    if unknown:
        fail("%s describes %s, which the add-in does not register" % (path, ", ".join(unknown)))


def describe(functions):
    """Each registration as a function of the interface: method, Calc name, arguments."""
    described, seen = [], {TICK["method"].upper(), CALLER.upper()}
    for f in functions:
        method = f["function"]
        if not IDENTIFIER.match(method):
            fail("the function text %r cannot name a method of the interface" % method)
        if method.upper() in seen:
            fail("the function %s is registered twice (or clashes with the bridge's own)" % method)
        seen.add(method.upper())
        arity = len(f["type"]) - 1
        names = [a for a in f["arguments"].split(",") if a] if f["arguments"] else []
        if len(names) != arity:
            fail("%s has %d arguments by its type text %r but names %r" % (method, arity, f["type"], names))
        for n in names:
            if not IDENTIFIER.match(n) or n.upper() == CALLER.upper():
                fail("the argument name %r of %s cannot name a parameter" % (n, method))
        if len({n.upper() for n in names}) != len(names):
            fail("%s names an argument twice: %r" % (method, names))
        name = method.upper()
        described.append({"method": method, "name": name, "arguments": names, "caller": True, "volatile": False})
    described.append(dict(TICK, caller=True, volatile=True))  # each document its own count
    return described


def idl(functions):
    lines = ["// Generated by make_extension.py from the add-in's own registrations; do not edit.",
             "module %s {" % " { module ".join(MODULE),
             "interface %s : com::sun::star::uno::XInterface {" % INTERFACE]
    for f in functions:
        params = ["[in] any %s" % a for a in f["arguments"]]
        if f["caller"]:
            # Calc fills a first parameter of this type with the document: the window a box goes over.
            params.insert(0, "[in] com::sun::star::beans::XPropertySet %s" % CALLER)
        result = "com::sun::star::sheet::XVolatileResult" if f["volatile"] else "any"
        lines.append("    %s %s(%s);" % (result, f["method"], ", ".join(params)))
    lines += ["};", "};" * len(MODULE), ""]
    return "\n".join(lines)


def text_prop(name, value):
    return '<prop oor:name="%s"><value xml:lang="en-US">%s</value></prop>' % (name, escape(value))


def xcu(functions):
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           "<!-- Generated by make_extension.py from the add-in's own registrations; do not edit. -->",
           '<oor:component-data xmlns:oor="http://openoffice.org/2001/registry" '
           'xmlns:xs="http://www.w3.org/2001/XMLSchema" oor:name="CalcAddIns" oor:package="org.openoffice.Office">',
           ' <node oor:name="AddInInfo">',
           '  <node oor:name="%s" oor:op="replace">' % IMPLEMENTATION,
           '   <node oor:name="AddInFunctions">']
    for f in functions:
        out += ['    <node oor:name=%s oor:op="replace">' % quoteattr(f["method"]),
                "     " + text_prop("DisplayName", f["name"]),
                "     " + text_prop("Description", f["description"]),
                '     <prop oor:name="Category"><value>%s</value></prop>' % CATEGORY,
                '     <node oor:name="Parameters">']
        for a, d in zip(f["arguments"], f["argument_descriptions"]):
            out += ['      <node oor:name=%s oor:op="replace">' % quoteattr(a),
                    "       " + text_prop("DisplayName", a),
                    "       " + text_prop("Description", d),
                    "      </node>"]
        out += ["     </node>", "    </node>"]
    out += ["   </node>", "  </node>", " </node>", "</oor:component-data>", ""]
    return "\n".join(out)


def description_xml(long_name, version):
    return "\n".join([
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<description xmlns="http://openoffice.org/extensions/description/2006" '
        'xmlns:xlink="http://www.w3.org/1999/xlink">',
        ' <identifier value="%s"/>' % EXTENSION_ID,
        ' <version value=%s/>' % quoteattr(version),
        ' <display-name><name lang="en">%s</name></display-name>' % escape("Korvane: " + long_name),
        ' <extension-description><src lang="en" xlink:href="description-en.txt"/></extension-description>',
        "</description>", ""])


def description_text(long_name, functions):
    names = ", ".join(f["name"] for f in functions)
    return ("%s, the Korvane add-in (korvane.xll), in LibreOffice Calc: worksheet functions that talk to "
            "serial ports. Functions (category Add-In): %s.\n" % (long_name, names))


MANIFEST = """<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest xmlns:manifest="http://openoffice.org/2001/manifest">
 <manifest:file-entry manifest:media-type="application/vnd.sun.star.uno-typelibrary;type=RDB" manifest:full-path="korvane.rdb"/>
 <manifest:file-entry manifest:media-type="application/vnd.sun.star.uno-component;type=Python" manifest:full-path="korvane.py"/>
 <manifest:file-entry manifest:media-type="application/vnd.sun.star.configuration-data" manifest:full-path="CalcAddIns.xcu"/>
 <manifest:file-entry manifest:media-type="application/vnd.sun.star.configuration-data" manifest:full-path="Addons.xcu"/>
 <manifest:file-entry manifest:media-type="application/vnd.sun.star.configuration-data" manifest:full-path="ProtocolHandler.xcu"/>
 <manifest:file-entry manifest:media-type="application/vnd.sun.star.configuration-data" manifest:full-path="CalcWindowState.xcu"/>
</manifest:manifest>
"""

GENERATED = ["CalcAddIns.xcu", "description.xml", "description-en.txt", "META-INF/manifest.xml"]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def generate(args):
    long_name, registered = list_functions(args.xlsheet, args.addin)
    functions = describe(registered)
    attach_help(functions, read_help(args.help_table), args.help_table)
    write(os.path.join(args.out, "XFunctions.idl"), idl(functions))
    write(os.path.join(args.out, "CalcAddIns.xcu"), xcu(functions))
    write(os.path.join(args.out, "description.xml"), description_xml(long_name, args.version))
    write(os.path.join(args.out, "description-en.txt"), description_text(long_name, functions))
    write(os.path.join(args.out, "META-INF", "manifest.xml"), MANIFEST)


def pack(args):
    temporary = args.out + ".part"
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as z:
        for name in GENERATED:
            z.write(os.path.join(args.dir, name), name)
        for item in args.files:
            name, _, path = item.partition("=")
            if not path:
                fail("not NAME=PATH: %r" % item)
            z.write(path, name)
    os.replace(temporary, args.out)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--xlsheet", required=True)
    g.add_argument("--addin", required=True)
    g.add_argument("--help-table", required=True)
    g.add_argument("--version", required=True)
    g.add_argument("--out", required=True)
    p = sub.add_parser("pack")
    p.add_argument("--out", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("files", nargs="*")
    args = parser.parse_args()
    generate(args) if args.command == "generate" else pack(args)


if __name__ == "__main__":
    main()
