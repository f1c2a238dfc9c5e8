#!/usr/bin/env python3
"""Compares the configuration keys the daemon reads with the keys the sample configuration names.

The reads are found in the sources of daemon/ and infra/src/: every call of a configuration
getter whose section and key are string literals, or constants of the same file, or parameters
of a small wrapper function whose callers pass literals. Reads the scan cannot see (keys held in
tables, names that come from registrations) are listed in KNOWN_READS below with the file that
holds the key's text, so that a stale entry is noticed too.

The sample's keys are its `key = value` lines and its commented-out `; key = value` lines.
Exits 1 and lists the differences when a read key is missing from the sample or the sample
names a key nothing reads. `--list` prints the reads found.
"""
import re
import sys
from pathlib import Path

GETTERS = r"get(?:String|Bool|Int32|UInt16|UInt32|UInt64|StringList|IntList|AddressList|File)|hasOption"

# Reads held in tables or named by registrations: (section, key, file holding the key's text).
KNOWN_READS = [
    ("IPC", "max_message_size", "infra/src/rpc/IpcLimits.cpp"),
    ("IPC", "max_queued_bytes", "infra/src/rpc/IpcLimits.cpp"),
    ("IPC", "max_connections", "infra/src/rpc/IpcLimits.cpp"),
    ("IPC", "frame_timeout_ms", "infra/src/rpc/IpcLimits.cpp"),
    ("Neighbor", "chassis_name", "daemon/l2/NeighborService.cpp"),
    ("Neighbor", "sys_name", "daemon/l2/NeighborService.cpp"),
    ("Neighbor", "sys_object_id", "daemon/l2/NeighborService.cpp"),
    ("Neighbor", "hw_rev", "daemon/l2/NeighborService.cpp"),
    ("Neighbor", "fw_rev", "daemon/l2/NeighborService.cpp"),
    ("Neighbor", "model_name", "daemon/l2/NeighborService.cpp"),
    ("Neighbor", "sw_rev", "daemon/l2/NeighborService.cpp"),
    ("Neighbor", "serial_no", "daemon/l2/NeighborService.cpp"),
    ("Neighbor", "mfr_name", "daemon/l2/NeighborService.cpp"),
    ("Neighbor", "asset_id", "daemon/l2/NeighborService.cpp"),
    ("Config", "persistent_config", "infra/src/config/DynConf.cpp"),
    ("Loggers", "default", "daemon/core/main.cpp"),
    ("Identity", "certificate", "infra/src/tls/IdentityFactory.cpp"),
    ("Identity", "private_key", "infra/src/tls/IdentityFactory.cpp"),
    ("Identity", "private_key_passphrase", "infra/src/tls/IdentityFactory.cpp"),
    ("Services", "Tech", "daemon/core/CoreRoom.cpp"),
    ("Services", "Session", "daemon/core/CoreRoom.cpp"),
    ("Services", "Neighbor", "daemon/l2/L2Room.cpp"),
    ("Services", "Location", "daemon/l2/L2Room.cpp"),
    ("Services", "Monitoring", "daemon/monitoring/MonitoringRoom.cpp"),
    ("Services", "Threshold", "daemon/monitoring/MonitoringRoom.cpp"),
    ("Services", "Metadata", "daemon/metadata/MetadataRoom.cpp"),
    ("Services", "TrafficRules", "daemon/metadata/MetadataRoom.cpp"),
    ("Services", "Hopscan", "daemon/pathtrace/PathTraceRoom.cpp"),
    ("Services", "ServiceDiscovery", "daemon/discovery/DiscoveryRoom.cpp"),
    ("ODP", "enabled", "daemon/l2/odp/OdpAdapter.cpp"),
    ("LLDP", "enabled", "daemon/l2/lldp/LldpAdapter.cpp"),
    ("RSVP", "enabled", "daemon/rsvp/RsvpGlue.cpp"),
    ("DNS_SD", "enabled", "daemon/discovery/DNSSDAdapter.cpp"),
]

# Keys whose names are made at run time: any key of these forms counts as read.
DYNAMIC_KEYS = [
    ("Loggers", re.compile(r"[\w.]+")),  # one key per logger name
    ("ODP", re.compile(r"interface\[[^\]]*\]\.(enabled|listen_only|realif)")),
    ("LLDP", re.compile(r"interface\[[^\]]*\]\.(enabled|listen_only)")),
    ("Identity.KIV2KIV", re.compile(r"certificate|private_key|private_key_passphrase")),
    ("Trust Store", re.compile(r"[^/]+/(certificate|revocation)")),  # keys per trusted CA
]

# Readers whose section or key (the name here) is made at run time; KNOWN_READS and
# DYNAMIC_KEYS cover what they read.
DYNAMIC_READERS = {
    ("daemon/l2/Layer2Adapter.cpp", "option"),
    ("daemon/l2/NeighborService.cpp", "f.key"),
    ("daemon/discovery/ServiceDiscoveryService.cpp", "name"),
    ("daemon/l2/odp/OdpIfController.cpp", "option"),
    ("daemon/core/main.cpp", "key"),
    ("daemon/core/Server.cpp", "name"),
    ("daemon/core/ProtocolManager.cpp", "enabledKey"),
    ("infra/src/rpc/IpcLimits.cpp", "key"),
    ("infra/src/tls/IdentityFactory.cpp", "key"),
    ("infra/src/tls/CAInfo.cpp", "alias"),
    ("infra/src/tls/CAInfo.cpp", 'alias + QStringLiteral("/revocation")'),
    ("infra/src/tls/CAInfo.cpp", 'alias + QStringLiteral("/certificate")'),
}

LITERAL = re.compile(r'^(?:QStringLiteral|QLatin1String|QString::fromLatin1|QString::fromUtf8)?\(?\s*"([^"]*)"\s*\)?$')
CONSTANT = re.compile(
    r'\b(?:QString|QLatin1String|auto|char\s*\*|char\s+const\s*\*|char)\s+(\w+)\s*(?:\[\s*\])?\s*(?:=|\(|\{)\s*'
    r'(?:QStringLiteral\(|QLatin1String\()?\s*"([^"]*)"')


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r'//[^\n"]*(?=\n)', "", text)


def call_args(text, start):
    """The top-level arguments of the call whose opening parenthesis is at start."""
    depth, args, current, i = 0, [], "", start
    in_string = False
    while i < len(text):
        c = text[i]
        if in_string:
            current += c
            if c == "\\":
                current += text[i + 1]
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            current += c
        elif c in "([{":
            depth += 1
            if depth > 1:
                current += c
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(current.strip())
                return args
            current += c
        elif c == "," and depth == 1:
            args.append(current.strip())
            current = ""
        else:
            current += c
        i += 1
    return args


def unwrap(expr):
    m = re.fullmatch(r"(?:QStringLiteral|QLatin1String|QString::fromLatin1|QString::fromUtf8)\(([\w.]+)\)", expr)
    return m.group(1) if m else expr


def resolve(expr, constants):
    expr = unwrap(expr)
    m = LITERAL.match(expr)
    if m:
        return m.group(1)
    return constants.get(expr)


def enclosing_function(text, pos, param):
    """Name and parameter index of the function, defined before pos, that has param as a parameter."""
    best = None
    for m in re.finditer(r"\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?\{", text[:pos]):
        params = [p.strip() for p in m.group(2).split(",")]
        for i, p in enumerate(params):
            if re.search(r"\b" + re.escape(param) + r"$", p):
                best = (m.group(1), i)
    return best


def scan(root):
    # The configuration store itself (infra/src/config) only passes section and key through.
    files = sorted(p for d in ("daemon", "infra/src") for p in (root / d).rglob("*")
                   if p.suffix in (".cpp", ".h") and "src/config" not in p.as_posix())
    texts = {p: strip_comments(p.read_text(errors="replace")) for p in files}
    global_constants = {}
    for text in texts.values():
        for name, value in CONSTANT.findall(text):
            global_constants.setdefault(name, set()).add(value)
    # Section names shared between files: constants named like a section, with one value.
    unique = {n: next(iter(v)) for n, v in global_constants.items()
              if len(v) == 1 and (n.lower().endswith("section") or n.isupper())}
    file_constants = {p: {**unique, **dict(CONSTANT.findall(t))} for p, t in texts.items()}
    reads, unresolved = {}, []
    for path, text in texts.items():
        constants = file_constants[path]
        for m in re.finditer(r"\b(" + GETTERS + r")\s*\(", text):
            args = call_args(text, m.end() - 1)
            if len(args) < 2:
                continue
            rel = path.relative_to(root).as_posix()
            if any(rel == f and (a == args[0] or a == unwrap(args[1])) for f, a in DYNAMIC_READERS):
                continue
            section, key = resolve(args[0], constants), resolve(args[1], constants)
            where = f"{rel}:{text.count(chr(10), 0, m.start()) + 1}"
            if section is not None and key is not None:
                reads.setdefault((section, key), where)
                continue
            # A wrapper: its callers give the missing section and/or key.
            wrapper = None
            for arg, value in ((args[0], section), (args[1], key)):
                if value is None and re.fullmatch(r"\w+", unwrap(arg)):
                    found = enclosing_function(text, m.start(), unwrap(arg))
                    if found:
                        wrapper = wrapper or found[0]
            if not wrapper:
                unresolved.append((where, args[0], args[1]))
                continue
            fn = next(f for f in re.finditer(r"\b" + wrapper + r"\s*\(([^()]*)\)\s*(?:const\s*)?\{", text))
            params = [re.split(r"[\s*&]+", p.strip())[-1] for p in fn.group(1).split(",")]
            # Callers: this file, and the files that include its header when the header declares it.
            callers = [path]
            header = path.with_suffix(".h")
            if header in texts and re.search(r"\b" + wrapper + r"\s*\(", texts[header]):
                callers += [p for p in texts if p != path]
            found_call = False
            for caller in callers:
                ctext = texts[caller]
                for c in re.finditer(r"(?<![\w.>:])" + wrapper + r"\s*\(", ctext):
                    if caller == path and c.start() == fn.start():
                        continue
                    cargs = call_args(ctext, c.end() - 1)
                    bind = dict(constants)
                    for p, a in zip(params, cargs):
                        bind[p] = resolve(a, file_constants[caller])
                    s, k = resolve(args[0], bind), resolve(args[1], bind)
                    if s is not None and k is not None:
                        reads.setdefault((s, k), f"{caller.relative_to(root)}:{ctext.count(chr(10), 0, c.start()) + 1}")
                        found_call = True
            if not found_call:
                unresolved.append((where, args[0], args[1]))
    return reads, unresolved


def sample_keys(ini):
    keys, section = {}, None
    for n, line in enumerate(ini.read_text().splitlines(), 1):
        s = line.strip()
        m = re.fullmatch(r"\[([^\]]+)\]", s)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"^;?\s*([A-Za-z_][\w.\[\]*<>-]*)\s*=", s)
        if m and section and not (s.startswith(";") and " " in s.split("=")[0].strip("; ")):
            keys.setdefault((section, m.group(1)), n)
    return keys


def main():
    root = Path(__file__).resolve().parent.parent
    args = sys.argv[1:]
    ini = Path(args[args.index("--ini") + 1]) if "--ini" in args else root / "etc" / "kiv.ini"
    reads, unresolved = scan(root)
    problems = [f"cannot tell which key {where} reads: {s}, {k}" for where, s, k in unresolved]
    for section, key, holder in KNOWN_READS:
        name = section if key == "enabled" else key  # a protocol's file holds its section's name
        if f'"{name}"' not in (root / holder).read_text():
            problems.append(f"stale entry of this script: {holder} no longer holds \"{name}\"")
        reads.setdefault((section, key), holder)
    if "--list" in args:
        for (s, k), where in sorted(reads.items(), key=lambda x: (x[0][0].lower(), x[0][1].lower())):
            print(f"[{s}] {k}\t{where}")
        for where, s, k in unresolved:
            print(f"unresolved: {where}: {s}, {k}")
        return 0
    read_lower = {(s.lower(), k.lower()): where for (s, k), where in reads.items()}
    sample = sample_keys(ini)
    sample_lower = {(s.lower(), k.lower()) for s, k in sample}
    for (s, k), where in sorted(reads.items()):
        if (s.lower(), k.lower()) not in sample_lower:
            problems.append(f"[{s}] {k} is read ({where}) but missing from {ini.name}")
    for (s, k), line in sorted(sample.items(), key=lambda x: x[1]):
        if (s.lower(), k.lower()) in read_lower:
            continue
        if any(s.lower() == ds.lower() and rx.fullmatch(k) for ds, rx in DYNAMIC_KEYS):
            continue
        problems.append(f"{ini.name}:{line}: [{s}] {k} is named but nothing reads it")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
