#!/usr/bin/env python3
"""The second half of scripts/android-check.sh, on a configured build directory.

Proves first that the build's flags make a call above the API level fail,
then compiles every object of the deliverables and checks each symbol they
leave undefined: the suite's own, bionic's (libc, libm, libdl) at the API
level or lower, the outside libraries', or the C++ runtime's. Everything
else is a failure, reported with the API level bionic gives it.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ARCH = "arm64"
ARCHES = {"arm", "arm64", "x86", "x86_64", "riscv64"}
# Symbols that bionic exports for the platform or its modules, never to
# applications.
NOT_FOR_APPS = {"platform-only", "apex", "llndk", "systemapi"}
NEVER = 10**6


def say(message):
    print(f"android-check: {message}", flush=True)


# --- bionic's symbol maps ---------------------------------------------------


def tag_value(tags, key):
    for tag in tags:
        if tag.startswith(key + "="):
            value = tag.split("=", 1)[1]
            return int(value) if value.isdigit() else NEVER
    return None


def introduced(tags):
    level = tag_value(tags, f"introduced-{ARCH}")
    return level if level is not None else tag_value(tags, "introduced")


def on_arch(tags):
    arches = ARCHES.intersection(tags)
    return not arches or ARCH in arches


class BionicMaps:
    """For each symbol: the lowest API level an application can link it
    at (None where only the platform can), and the library exporting it."""

    def __init__(self, bionic):
        self.level = {}
        self.library = {}
        for library in ("libc", "libm", "libdl"):
            self._read(os.path.join(bionic, library, f"{library}.map.txt"), library)

    def _read(self, path, library):
        block, block_tags = None, []
        with open(path) as lines:
            for line in lines:
                code, _, comment = line.partition("#")
                code, tags = code.strip(), comment.split()
                opening = re.fullmatch(r"(\w+)\s*\{", code)
                if opening:
                    block, block_tags = opening.group(1), tags
                elif code.startswith("}"):
                    block = None
                elif block and re.fullmatch(r"[A-Za-z_]\w*;", code):
                    self._add(code[:-1], library, block, block_tags, tags)

    def _add(self, name, library, block, block_tags, tags):
        if not (on_arch(block_tags) and on_arch(tags)):
            return
        level = None
        if not (block.endswith(("_PRIVATE", "_PLATFORM")) or
                NOT_FOR_APPS.intersection(block_tags + tags)):
            # Both the block's level and the line's must be reached; the
            # first block has none, it is there from the oldest level.
            levels = [introduced(tags), introduced(block_tags)]
            level = max((n for n in levels if n is not None), default=0)
        # A name listed twice (public on one line, private on another)
        # counts at its best.
        known = self.level.get(name)
        if name not in self.level or (level is not None and (known is None or level < known)):
            self.level[name] = level
            self.library[name] = library

    def describe(self, name, api):
        """Why an application at the API level cannot use name."""
        if name not in self.level:
            return f"{name} is in bionic at no API level"
        level, library = self.level[name], self.library[name]
        if level is None:
            return f"{name} is bionic's private or platform-only symbol ({library})"
        if level >= NEVER:
            return f"{name} is not yet released in bionic ({library})"
        if level <= api:
            return f"{name} is in bionic at API {api} ({library}): is its header included?"
        return f"{name} needs API {level} ({library})"

    def available(self, name, api):
        level = self.level.get(name)
        return level is not None and level <= api


# --- the build --------------------------------------------------------------


def ninja(build, *args):
    return subprocess.run(["ninja", "-C", build, *args], text=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)


def deliverable_objects(build, targets):
    listed = ninja(build, "-t", "inputs", *targets)
    if listed.returncode != 0:
        sys.exit(f"android-check: ninja cannot list the inputs of {targets}:\n{listed.stdout}")
    return sorted(path for path in listed.stdout.split() if path.endswith(".o"))


def compile_command(build, object_path):
    """The build's command for one object, as a list of arguments."""
    for line in ninja(build, "-t", "commands", "-s", object_path).stdout.splitlines():
        if " -c " in line:
            return shlex.split(line)
    sys.exit(f"android-check: no compile command for {object_path}")


def syntax_check(command, source, *extra):
    """The command's compiler and flags, on source only, without output."""
    args, skip = [], False
    for arg in command:
        if skip:
            skip = False
        elif arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg not in ("-MD", "-MMD"):
            args.append(arg)
    return args + list(extra) + ["-fsyntax-only", source]


PROBES = [
    # name, source, extra flags, must it compile
    ("API 24", "#include <grp.h>\n#include <string>\n"
     "int f(char *b) { group g, *r; std::string s(\"root\");\n"
     "  return getgrnam_r(s.c_str(), &g, b, 64, &r); }\n", [], True),
    ("API 28 call", "#include <sys/random.h>\n"
     "long f(char *b) { return getrandom(b, 8, 0); }\n", [], False),
    ("API 28 call, weak references, no -Werror",
     "#define __ANDROID_UNAVAILABLE_SYMBOLS_ARE_WEAK__\n#include <sys/random.h>\n"
     "long f(char *b) { return getrandom(b, 8, 0); }\n", ["-Wno-error"], False),
]


def run_probes(build, command, maps, api):
    """The check is worth nothing if a call above the API level can pass:
    the compiler must refuse one, and a reference that reaches an object
    anyway (a declaration of our own) must be reported."""
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "probe.cpp")
        for name, text, extra, must_compile in PROBES:
            with open(source, "w") as out:
                out.write(text)
            result = subprocess.run(syntax_check(command, source, *extra), cwd=build, text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            compiled = result.returncode == 0
            if must_compile and not compiled:
                sys.exit(f"android-check: probe '{name}' must compile and does not:\n{result.stdout}")
            if not must_compile and (compiled or "getrandom" not in result.stdout):
                sys.exit(f"android-check: probe '{name}' must fail on getrandom and does not:\n"
                         f"{result.stdout}")
        with open(source, "w") as out:
            out.write('extern "C" int getentropy(void *, decltype(sizeof 0));\n'
                      "int f(char *b) { return getentropy(b, 8); }\n")
        obj = os.path.join(work, "probe.o")
        args = syntax_check(command, source)[:-2] + ["-c", source, "-o", obj]
        subprocess.run(args, cwd=build, check=True)
        failures, _ = symbol_failures([obj], maps, api, set(), set(), build, work)
        if not any("getentropy needs API 28" in failure for failure in failures):
            sys.exit(f"android-check: probe getentropy must be reported at API 28, got {failures}")
    say(f"probes: an API-24 call compiles; an API-28 call fails to compile "
        f"({len(PROBES) - 1} ways) and, declared by hand, is reported")


# --- compile errors ---------------------------------------------------------

DIAGNOSTIC = re.compile(r"^(?P<file>[^\s:][^:]*):(?P<line>\d+):\d+: (?:fatal )?error: (?P<text>.*)$")
MISSING_NAME = re.compile(
    r"(?:use of undeclared identifier|unknown type name|no member named|"
    r"implicit declaration of function|no type named) '(?P<name>\w+)'")
UNAVAILABLE = re.compile(r"'(?P<name>\w+)' is (?:unavailable|only available)")


def relative(path, build, source_dir):
    path = os.path.normpath(os.path.join(build, path))
    return os.path.relpath(path, source_dir) if path.startswith(source_dir + os.sep) else path


def compile_failures(output, maps, api, build, source_dir):
    failures = []
    for line in output.splitlines():
        match = DIAGNOSTIC.match(line)
        if not match:
            continue
        where = f"{relative(match['file'], build, source_dir)}:{match['line']}"
        text = match["text"]
        named = MISSING_NAME.search(text) or UNAVAILABLE.search(text)
        if named:
            text = f"{text}: {maps.describe(named['name'], api)}"
        failures.append(f"{where}: {text}")
    return list(dict.fromkeys(failures))


# --- undefined symbols ------------------------------------------------------


def tool(*names):
    for name in names:
        if shutil.which(name):
            return name
    sys.exit(f"android-check: none of {', '.join(names)} is installed (scripts/deps.sh)")


def symbols(nm, path, *flags):
    """(name, nm type letter) of each symbol nm lists, without versions."""
    out = subprocess.run([nm, "--format=posix", *flags, path], text=True, check=True,
                         stdout=subprocess.PIPE).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2 and not line.endswith(":"):
            yield fields[0].split("@")[0], fields[1]


def exported(nm, libraries):
    names = set()
    for library in libraries:
        names.update(name for name, _ in symbols(nm, library, "-D", "--defined-only"))
    return names


def runtime_names(nm, libraries):
    """The C++ runtime's names as the NDK's libc++ has them. The stand-in
    was built on glibc, whose mbstate_t is the struct __mbstate_t; on
    bionic it is the struct mbstate_t, and mangled names say so."""
    return {name.replace("11__mbstate_t", "9mbstate_t") for name in exported(nm, libraries)}


# Defined by the start-up objects that the NDK links into every program
# and shared library (crtbegin): the handle of static destructors, and
# atexit, which bionic's libc.so does not export.
START_UP = {"__dso_handle", "atexit"}


def object_sources(build, source_dir):
    """The source file of each object the build compiles."""
    with open(os.path.join(build, "compile_commands.json")) as database:
        entries = json.load(database)
    sources = {}
    for entry in entries:
        args = shlex.split(entry["command"])
        if "-o" in args:
            sources[args[args.index("-o") + 1]] = relative(entry["file"], build, source_dir)
    return sources


def use_sites(objdump, obj, source, names, build, source_dir):
    """The source line of each relocation against one of names in obj; a
    line inlined from outside the tree is named with the object's source."""
    out = subprocess.run([objdump, "-d", "-r", "--line-numbers", "--no-show-raw-insn", obj],
                         text=True, stdout=subprocess.PIPE).stdout
    sites, here = {}, None
    for line in out.splitlines():
        if re.match(r"^[0-9a-f]+ <.*>:$", line):
            here = None  # a new function: no line known yet
            continue
        at = re.match(r"^; (/.+):(\d+)(?::\d+)?$", line)
        if at:
            here = f"{relative(at.group(1), build, source_dir)}:{at.group(2)}"
            if os.path.isabs(here):
                here = f"{source} (inlined from {here})"
            continue
        relocation = re.match(r"^\s+[0-9a-f]+:\s+R_\w+\s+([^\s+]+)", line)
        if relocation and relocation.group(1) in names and here:
            sites.setdefault(relocation.group(1), []).append(here)
    return sites


def symbol_failures(objects, maps, api, linked_in, outside, build, source_dir):
    sources = object_sources(build, source_dir)
    nm = tool("llvm-nm", "llvm-nm-14")
    objdump = tool("llvm-objdump", "llvm-objdump-14")
    defined, undefined = set(), {}
    for obj in objects:
        for name, kind in symbols(nm, os.path.join(build, obj)):
            if kind in "Uwv":
                undefined.setdefault(obj, set()).add(name)
            elif kind.isupper() or kind == "u":
                defined.add(name)
    failures = []
    for obj, names in sorted(undefined.items()):
        # The C++ runtime and the start-up objects are linked into each
        # binary, so theirs come first (libc exports the unwinder too, but
        # only from API 30). Beyond them, where bionic names a symbol its
        # level decides: an outside library built for glibc may export the
        # same name (libattr's getxattr), and on the device libc's is bound.
        bad = {n for n in names - defined - linked_in
               if not maps.available(n, api) and (n in maps.level or n not in outside)}
        if not bad:
            continue
        source = sources.get(obj, obj)
        sites = use_sites(objdump, os.path.join(build, obj), source, bad, build, source_dir)
        for name in sorted(bad):
            for where in dict.fromkeys(sites.get(name, [source])):
                failures.append(f"{where}: {maps.describe(name, api)}")
    return failures, sum(len(n) for n in undefined.values())


def package_failures(build):
    """What the build tells outside programs to link must be the device's
    C++ runtime (the NDK's libc++), never the build machine's libstdc++."""
    failures = []
    for name, pattern in (("tarvik-misc.pc", r"^Libs:.*$"),
                          ("tarvikConfig.cmake", r'INTERFACE_LINK_LIBRARIES "[^"]*"')):
        with open(os.path.join(build, "generated", name)) as generated:
            links = re.search(pattern, generated.read(), re.MULTILINE).group(0)
        if "stdc++" in links or not re.search(r"c\+\+_(static|shared)", links):
            failures.append(f"{name} does not name the NDK's libc++: {links}")
        else:
            say(f"{name}: {links}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--bionic", required=True)
    parser.add_argument("--api", type=int, required=True)
    parser.add_argument("--runtime", nargs="+", required=True,
                        help="the C++ runtime's shared libraries (exported names)")
    parser.add_argument("--outside", nargs="+", required=True,
                        help="the outside libraries' shared libraries (exported names)")
    parser.add_argument("--deliverables", nargs="+", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    maps = BionicMaps(args.bionic)

    objects = deliverable_objects(build, args.deliverables)
    run_probes(build, compile_command(build, objects[0]), maps, args.api)

    compiled = ninja(build, "-k", "0", "--quiet", *objects)
    print(compiled.stdout.replace("ninja: no work to do.\n", ""), end="", flush=True)
    failures = compile_failures(compiled.stdout, maps, args.api, build, source_dir)
    if compiled.returncode != 0 and not failures:
        failures.append("the build failed without a compiler error (see above)")
    say(f"compiled {len(objects)} objects of {', '.join(args.deliverables)} "
        f"for aarch64-linux-android{args.api}")

    # A failed compile may leave an older object behind.
    failed = set(re.findall(r"^FAILED: (\S+)", compiled.stdout, re.MULTILINE))
    built = [o for o in objects if o not in failed and os.path.exists(os.path.join(build, o))]
    nm = tool("llvm-nm", "llvm-nm-14")
    linked_in = runtime_names(nm, args.runtime) | START_UP
    unavailable, references = symbol_failures(built, maps, args.api, linked_in,
                                              exported(nm, args.outside), build, source_dir)
    say(f"checked {references} undefined references of {len(built)} objects against "
        f"bionic's maps at API {args.api}, the outside libraries and the C++ runtime")
    if failed:
        say(f"{len(failed)} objects did not compile: the names they define count as missing")
    failures += unavailable + package_failures(build)
    for failure in failures:
        say(failure)
    if failures:
        say(f"{len(failures)} failure{'s' if len(failures) > 1 else ''}")
        return 1
    say("no compile error, no unavailable symbol")
    return 0


if __name__ == "__main__":
    sys.exit(main())
