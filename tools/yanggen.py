#!/usr/bin/env python3
"""Generates the C++ classes of the YANG model from module descriptions (*.ymd).

The description format is documented in tools/yang/README.md. One run reads every description
given (those after --ref are read for their names only) and writes, for each module, a header
and a source named after the module in UpperCamelCase (kiv-modules -> KivModules.h/.cpp) into
<out>/yang/.

    yanggen.py --out DIR [--ref FILE...] FILE...
    yanggen.py --list FILE...        prints the base names of the files a run would write
"""

import argparse
import os
import re
import sys

NS_PREFIX = {
    "ietf": "urn:ietf:params:xml:ns:yang:",
    "orvan": "urn:orvan:params:xml:ns:yang:",
}

BUILTINS = {
    "uint8": "quint8",
    "uint16": "quint16",
    "uint32": "quint32",
    "int32": "qint32",
    "uint64": "quint64",
    "bool": "bool",
    "string": "QString",
    "bytes": "QByteArray",
    "cname": "kiv::CommonName",
}

KIND_OF_BLOCK = {
    "container": 3,
    "list": 3,
    "notification": 3,
    "input": 3,
    "output": 3,
    "grouping": 2,
    "choice": 0,
    "case": 1,
}


class DescriptionError(Exception):
    pass


def camel(node):
    """Node name to the UpperCamelCase member and class form: hyphens dropped, capitals kept."""
    return "".join(p[:1].upper() + p[1:] for p in node.split("-") if p)


def lower_first(s):
    return s[:1].lower() + s[1:]


def enumerator(name, used):
    words = [w for w in re.split(r"[^A-Za-z0-9]+", name) if w]
    ident = "".join((w.lower() if w.isupper() else w)[:1].upper() + (w.lower() if w.isupper() else w)[1:]
                    for w in words) or "Value"
    if ident[0].isdigit():
        ident = "V" + ident
    base, n = ident, 2
    while ident in used:
        ident = "%s%d" % (base, n)
        n += 1
    used.add(ident)
    return ident


def cpp_string(text):
    out = ['"']
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append('\\n"\n    "')
        elif ord(ch) < 0x20:
            out.append("\\x%02x\"\"" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def qstring(text):
    if all(ord(c) < 128 for c in text):
        return "QStringLiteral(%s)" % cpp_string(text)
    return "QString::fromUtf8(%s)" % cpp_string(text)


# ---------------------------------------------------------------------------------------------
# Model


class Enum:
    def __init__(self, name, names, scope):
        self.name = name
        self.names = names
        self.scope = scope  # Class or None (module level)
        used = set()
        self.idents = [enumerator(n, used) for n in names]


class Restriction:
    def __init__(self, name, base, scope):
        self.name = name
        self.base = base  # builtin name, or "union"
        self.scope = scope
        self.patterns = []
        self.range = None
        self.members = []  # for unions: type tokens
        self.value_type = None  # filled on resolution
        self.alternatives = []  # unions: [(cpp type, [checks])]
        self.alt_syms = []  # unions: [(cpp type, [restriction symbols or None], type symbol)]
        self.examples = []  # valid texts of a pattern, for the test catalogue
        self.entry = None  # lists: (cpp type, restriction symbol or None, type symbol)


class Member:
    def __init__(self, kind, node, line):
        self.kind = kind  # leaf empty leaflist uses child link links list
        self.node = node
        self.line = line
        self.type_token = None
        self.optional = False
        self.member_name = None
        self.target = None  # Class for uses/child/list
        # filled on resolution
        self.value_type = None  # C++ type of the value (inside optional)
        self.restriction = None  # qualified name of the restriction class (restricted leaves)
        self.type_sym = None  # Enum, Restriction or Class the type names
        self.pr_sym = None  # Restriction, or ("enumpr", Enum)


class Class:
    def __init__(self, block, name, node, parent, module, line):
        self.block = block
        self.name = name
        self.node = node
        self.parent = parent
        self.module = module
        self.line = line
        self.kind = KIND_OF_BLOCK.get(block)
        self.items = []  # Members, nested Classes, Enums, Restrictions in order
        self.case_name = None  # alternatives of a choice
        self.selector = None  # choice: Enum
        self.rpc_name = None

    @property
    def qname(self):
        return (self.parent.qname if self.parent else self.module.ns) + "::" + self.name

    def nested(self):
        return [i for i in self.items if isinstance(i, Class)]

    def members(self):
        return [i for i in self.items if isinstance(i, Member)]


class Module:
    def __init__(self, name, ns, path):
        self.name = name
        self.ns = ns
        self.path = path
        self.family = None
        self.revision = None
        self.description = None
        self.imports = []
        self.items = []

    @property
    def namespace_uri(self):
        return NS_PREFIX[self.family] + self.name

    @property
    def file_base(self):
        return camel(self.name)


# ---------------------------------------------------------------------------------------------
# Parsing


def read_lines(path):
    """Yields (line number, indent, tokens); joins description blocks into one token."""
    with open(path, encoding="utf-8") as f:
        raw = f.read().split("\n")
    i = 0
    while i < len(raw):
        line = raw[i]
        i += 1
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        indent = len(line) - len(line.lstrip(" "))
        if stripped.endswith("<<"):
            head = stripped[:-2].split()
            block = []
            while i < len(raw) and raw[i].strip() != ">>":
                block.append(raw[i])
                i += 1
            if i >= len(raw):
                raise DescriptionError("%s:%d: text block without '>>'" % (path, len(raw)))
            i += 1
            margin = min((len(b) - len(b.lstrip(" ")) for b in block if b.strip()), default=0)
            yield i, indent, head + ["\n".join(b[margin:] for b in block)]
            continue
        try:
            tokens = tokenize(stripped)
        except DescriptionError as e:
            raise DescriptionError("%s:%d: %s" % (path, i, e))
        yield i, indent, tokens


def tokenize(text):
    """Words split at blanks; '...' is literal, "..." knows the escapes \\n, \\" and \\\\;
    # starts a comment outside quotes."""
    tokens = []
    i, n = 0, len(text)
    while i < n:
        ch = text[i]
        if ch.isspace():
            i += 1
        elif ch == "#":
            break
        elif ch == "'":
            j = text.find("'", i + 1)
            if j < 0:
                raise DescriptionError("unterminated '...'")
            tokens.append(text[i + 1:j])
            i = j + 1
        elif ch == '"':
            out = []
            i += 1
            while True:
                if i >= n:
                    raise DescriptionError('unterminated "..."')
                ch = text[i]
                if ch == '"':
                    i += 1
                    break
                if ch == "\\" and i + 1 < n:
                    nxt = text[i + 1]
                    out.append({"n": "\n", '"': '"', "\\": "\\"}.get(nxt, "\\" + nxt))
                    i += 2
                else:
                    out.append(ch)
                    i += 1
            tokens.append("".join(out))
        else:
            j = i
            while j < n and not text[j].isspace():
                j += 1
            tokens.append(text[i:j])
            i = j
    return tokens


def parse_options(tokens, where, allowed):
    opts = {}
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t not in allowed:
            raise DescriptionError("%s: unknown option '%s'" % (where, t))
        if allowed[t]:
            if i + 1 >= len(tokens):
                raise DescriptionError("%s: option '%s' needs a value" % (where, t))
            opts[t] = tokens[i + 1]
            i += 2
        else:
            opts[t] = True
            i += 1
    return opts


def parse_file(path):
    module = None
    stack = []  # (indent, Class)
    for lineno, indent, tok in read_lines(path):
        where = "%s:%d" % (path, lineno)
        if tok[0] == "module":
            if module or len(tok) != 3:
                raise DescriptionError("%s: one 'module <name> <code-namespace>' per file" % where)
            module = Module(tok[1], tok[2], path)
            continue
        if module is None:
            raise DescriptionError("%s: description must start with 'module'" % where)
        while stack and stack[-1][0] >= indent:
            stack.pop()
        scope = stack[-1][1] if stack else None
        container = scope.items if scope else module.items
        head = tok[0]

        if head in ("namespace", "revision", "description", "import"):
            if scope:
                raise DescriptionError("%s: '%s' belongs to the module" % (where, head))
            if head == "namespace":
                if tok[1] not in NS_PREFIX:
                    raise DescriptionError("%s: namespace is one of %s" % (where, ", ".join(NS_PREFIX)))
                module.family = tok[1]
            elif head == "revision":
                module.revision = tok[1]
            elif head == "description":
                module.description = tok[1]
            else:
                module.imports.extend(tok[1:])
        elif head == "enum":
            if len(tok) < 3:
                raise DescriptionError("%s: enum <Name> 'name0' 'name1' ..." % where)
            e = Enum(tok[1], tok[2:], scope)
            e.module = module
            container.append(e)
        elif head == "restrict":
            if len(tok) < 4:
                raise DescriptionError("%s: restrict <Name> <base> pattern|range|<union types>" % where)
            r = Restriction(tok[1], tok[2], scope)
            r.module = module
            rest = tok[3:]
            if r.base == "union":
                r.members = rest
            elif r.base == "list":
                if len(rest) != 1:
                    raise DescriptionError("%s: restrict <Name> list <entry type>" % where)
                r.members = rest
            elif rest[0] == "pattern":
                while rest:
                    if rest[0] not in ("pattern", "example") or len(rest) < 2:
                        raise DescriptionError("%s: expected pattern '<regexp>' or example '<text>'" % where)
                    (r.patterns if rest[0] == "pattern" else r.examples).append(rest[1])
                    rest = rest[2:]
            elif rest[0] == "range" and len(rest) == 3:
                r.range = (int(rest[1]), int(rest[2]))
            else:
                raise DescriptionError("%s: unknown restriction form" % where)
            if r.base not in ("union", "list") and r.base not in BUILTINS:
                raise DescriptionError("%s: unknown base type '%s'" % (where, r.base))
            container.append(r)
        elif head in ("container", "list", "grouping", "notification", "choice", "case"):
            if len(tok) < 3:
                raise DescriptionError("%s: %s <CppName> <node-name> [options]" % (where, head))
            c = Class(head, tok[1], tok[2], scope, module, lineno)
            opts = parse_options(tok[3:], where, {"optional": False, "member": True, "case": True,
                                                 "selector": True, "resource": False})
            if "resource" in opts and (head not in ("container", "list") or not scope):
                raise DescriptionError("%s: only a nested container or list can be a resource" % where)
            if head == "case" and (not scope or scope.block != "choice"):
                raise DescriptionError("%s: a case stands inside a choice" % where)
            if scope and scope.block == "choice":
                if head not in ("case", "container"):
                    raise DescriptionError("%s: a choice holds cases and containers" % where)
                c.case_name = opts.get("case", c.node)
            elif head in ("container", "list", "choice") and scope and "resource" not in opts:
                m = Member("list" if head == "list" else "child", tok[2], where)
                m.target = c
                m.optional = "optional" in opts
                m.member_name = opts.get("member")
                container.append(m)
            if head == "choice":
                c.selector = Enum(opts.get("selector", c.name + "Enum"), [], c)
                c.selector.module = module
            container.append(c)
            stack.append((indent, c))
        elif head == "rpc":
            if scope or len(tok) != 3:
                raise DescriptionError("%s: rpc <CppName> <rpc-name> at module level" % where)
            c = Class("rpc", tok[1], tok[2], None, module, lineno)
            c.rpc_name = tok[2]
            container.append(c)
            stack.append((indent, c))
        elif head in ("input", "output"):
            if not scope or scope.block != "rpc" or len(tok) != 1:
                raise DescriptionError("%s: '%s' stands alone inside an rpc" % (where, head))
            c = Class(head, camel(head), head, scope, module, lineno)
            container.append(c)
            stack.append((indent, c))
        elif head in ("leaf", "empty", "leaflist", "uses", "child", "link", "links"):
            if not scope or scope.block == "rpc":
                raise DescriptionError("%s: members belong to a class" % where)
            if head == "uses":
                if len(tok) != 2:
                    raise DescriptionError("%s: uses <GroupingClass>" % where)
                m = Member("uses", None, where)
                m.type_token = tok[1]
            else:
                need = 3 if head in ("leaf", "leaflist", "child") else 2
                if len(tok) < need:
                    raise DescriptionError("%s: %s needs a node name%s" % (where, head,
                                                                          " and a type" if need == 3 else ""))
                m = Member(head, tok[1], where)
                if need == 3:
                    m.type_token = tok[2]
                opts = parse_options(tok[need:], where, {"optional": False, "member": True})
                m.optional = "optional" in opts
                m.member_name = opts.get("member")
                if m.optional and head not in ("leaf", "child"):
                    raise DescriptionError("%s: only leaves and children can be optional" % where)
            container.append(m)
        else:
            raise DescriptionError("%s: unknown statement '%s'" % (where, head))
    if module is None:
        raise DescriptionError("%s: empty description" % path)
    for attr in ("family", "revision", "description"):
        if getattr(module, attr) is None:
            raise DescriptionError("%s: module %s lacks its %s" % (path, module.name, attr))
    return module


# ---------------------------------------------------------------------------------------------
# Resolution


class Model:
    def __init__(self, modules):
        self.modules = modules
        self.symbols = {}  # qualified C++ name -> Enum | Restriction | Class
        for m in modules:
            self._register(m.ns, m.items)

    def _register(self, prefix, items):
        for item in items:
            if isinstance(item, (Enum, Restriction, Class)):
                q = prefix + "::" + item.name
                if q in self.symbols:
                    raise DescriptionError("%s defined twice" % q)
                self.symbols[q] = item
                if isinstance(item, Enum):
                    self.symbols[q + "Pr"] = ("enumpr", item)
                if isinstance(item, Class):
                    if item.selector:
                        self.symbols[q + "::" + item.selector.name] = item.selector
                        self.symbols[q + "::" + item.selector.name + "Pr"] = ("enumpr", item.selector)
                    self._register(q, item.items)

    def lookup(self, token, scope, module, where):
        scopes = []
        c = scope
        while c is not None:
            scopes.append(c.qname)
            c = c.parent
        scopes.append(module.ns)
        scopes.append("")
        for s in scopes:
            q = (s + "::" + token) if s else token
            if q in self.symbols:
                return q, self.symbols[q]
        raise DescriptionError("%s: unknown type '%s'" % (where, token))

    def resolve(self):
        for m in self.modules:
            for item in m.items:
                self._resolve_item(item, None, m)

    def type_of(self, token, scope, module, where):
        """C++ value type of a type token, the restriction class that guards it (or None), and
        the symbol it names."""
        if token in BUILTINS:
            return BUILTINS[token], None, None
        q, sym = self.lookup(token, scope, module, where)
        if isinstance(sym, tuple):  # an enumeration's own restriction
            return q[:-2], q, sym[1]
        if isinstance(sym, Enum):
            return q, None, sym
        if isinstance(sym, Restriction):
            self._resolve_restriction(sym)
            return sym.value_type, q, sym
        if isinstance(sym, Class):
            return q, None, sym
        raise DescriptionError("%s: '%s' is not a type" % (where, token))

    def _resolve_restriction(self, r):
        module = r.module
        if r.value_type:
            return
        where = "%s (restriction %s)" % (module.path, r.name)
        if r.base == "list":
            cpp, pr, sym = self.type_of(r.members[0], r.scope, module, where)
            if pr is None and isinstance(sym, Enum):
                pr = cpp + "Pr"
            r.entry = (cpp, self.symbols.get(pr) if pr else None, sym)
            r.alternatives = [(cpp, [pr + "::check" if pr else None])]
            r.value_type = "QList<%s>" % cpp
            return
        if r.base != "union":
            r.value_type = BUILTINS[r.base]
            return
        alts = []  # (cpp type, [check expressions or None])
        types = []
        for token in r.members:
            cpp, pr, sym = self.type_of(token, r.scope, module, where)
            # Inside a union an enumeration always keeps to its table.
            if pr is None and isinstance(sym, Enum):
                pr = cpp + "Pr"
            check = pr + "::check" if pr else None
            types.append(cpp)
            for a, b in zip(alts, r.alt_syms):
                if a[0] == cpp:
                    a[1].append(check)
                    b[1].append(self.symbols.get(pr) if pr else None)
                    break
            else:
                alts.append((cpp, [check]))
                r.alt_syms.append((cpp, [self.symbols.get(pr) if pr else None], sym))
        if len(alts) > 10:
            raise DescriptionError("%s: a union holds at most ten types" % where)
        r.alternatives = alts
        # The union keeps every member type in its place; a repeated type shares the first one's
        # alternative.
        r.value_type = "kiv::Union<%s>" % ", ".join(types)

    def _resolve_item(self, item, scope, module):
        if isinstance(item, Restriction):
            self._resolve_restriction(item)
        elif isinstance(item, Class):
            for sub in item.items:
                self._resolve_item(sub, item, module)
            if item.block == "choice":
                alts = item.nested()
                if not alts:
                    raise DescriptionError("%s:%d: a choice needs cases" % (module.path, item.line))
                item.selector.names = [a.case_name for a in alts]
                used = set()
                item.selector.idents = [enumerator(n, used) for n in item.selector.names]
        elif isinstance(item, Member):
            self._resolve_member(item, scope, module)

    def _resolve_member(self, m, scope, module):
        k = m.kind
        if k == "uses":
            q, sym = self.lookup(m.type_token, scope, module, m.line)
            if not isinstance(sym, Class) or sym.block != "grouping":
                raise DescriptionError("%s: '%s' is not a grouping" % (m.line, m.type_token))
            m.target = sym
            m.node = sym.node
            m.value_type = q
            m.member_name = m.member_name or sym.name
        elif k in ("child", "list") and m.target is not None:
            m.value_type = m.target.qname
        elif k == "child":
            q, sym = self.lookup(m.type_token, scope, module, m.line)
            if not isinstance(sym, Class):
                raise DescriptionError("%s: '%s' is not a class" % (m.line, m.type_token))
            m.target = sym
            m.value_type = q
        elif k in ("link", "links"):
            m.value_type = "kiv::YangLink"
        elif k == "empty":
            m.value_type = "bool"
        else:
            cpp, pr, sym = self.type_of(m.type_token, scope, module, m.line)
            if isinstance(sym, Class):
                m.kind = "child"
                m.target = sym
            m.restriction = pr
            m.value_type = cpp
            m.type_sym = sym
            m.pr_sym = self.symbols.get(pr) if pr else None
        if m.member_name is None:
            base = camel(m.node)
            if k == "list":
                base = m.target.name + "s"
            elif k in ("links", "leaflist"):
                base = base + "s"
            m.member_name = base
        if m.member_name == "Type":
            raise DescriptionError("%s: member name 'Type' would hide getType; give 'member <Name>'" % m.line)


# ---------------------------------------------------------------------------------------------
# C++ output


def member_decl_type(m):
    if m.kind in ("list", "leaflist", "links"):
        return "QList<%s>" % m.value_type
    t = m.value_type
    if m.restriction:
        t = "kiv::YangPrType<%s, %s>" % (m.value_type, m.restriction)
    if m.optional or m.kind == "link":
        t = "kiv::YangNullable<%s>" % t
    return t


def field(m):
    return "_" + lower_first(m.member_name)


SCALARS = ("quint8", "quint16", "quint32", "qint32", "quint64", "bool")


def movable(m):
    """Whether a value of the member owns memory worth moving (texts, lists, unions, objects)."""
    return m.value_type not in SCALARS and not isinstance(getattr(m, "type_sym", None), Enum)


def accessors(m, out, ind):
    X = m.member_name
    f = field(m)
    vt = m.value_type
    w = out.append
    mv = movable(m)
    if m.kind == "uses":
        w("%s%s& get%s() { return %s; }" % (ind, vt, X, f))
        w("%sconst %s& get%s() const { return %s; }" % (ind, vt, X, f))
    elif m.kind in ("list", "leaflist", "links"):
        w("%sconst QList<%s>& get%s() const { return %s; }" % (ind, vt, X, f))
        w("%svoid set%s(const QList<%s>& value) { %s = value; }" % (ind, X, vt, f))
        w("%svoid set%s(QList<%s>&& value) { %s = std::move(value); }" % (ind, X, vt, f))
    elif m.kind == "link":
        w("%sbool get%s(kiv::YangLink& value) const { return %s.get(value); }" % (ind, X, f))
        w("%sbool is%sSet() const { return %s.isSet(); }" % (ind, X, f))
        w("%svoid set%s(const kiv::YangLink& value) { %s.set(value); }" % (ind, X, f))
    elif m.optional and m.restriction:
        w("%sbool get%s(%s& value) const" % (ind, X, vt))
        w("%s{" % ind)
        w("%s    if (%s.isSet())" % (ind, f))
        w("%s        value = %s.value().get();" % (ind, f))
        w("%s    return %s.isSet();" % (ind, f))
        w("%s}" % ind)
        w("%sbool is%sSet() const { return %s.isSet(); }" % (ind, X, f))
        w("%sbool set%s(const %s& value)" % (ind, X, vt))
        w("%s{" % ind)
        w("%s    kiv::YangPrType<%s, %s> checked;" % (ind, vt, m.restriction))
        w("%s    if (!checked.set(value))" % ind)
        w("%s        return false;" % ind)
        w("%s    %s.set(checked);" % (ind, f))
        w("%s    return true;" % ind)
        w("%s}" % ind)
        if mv:
            w("%sbool set%s(%s&& value)" % (ind, X, vt))
            w("%s{" % ind)
            w("%s    kiv::YangPrType<%s, %s> checked;" % (ind, vt, m.restriction))
            w("%s    if (!checked.set(std::move(value)))" % ind)
            w("%s        return false;" % ind)
            w("%s    %s.set(std::move(checked));" % (ind, f))
            w("%s    return true;" % ind)
            w("%s}" % ind)
    elif m.optional:
        w("%sbool get%s(%s& value) const { return %s.get(value); }" % (ind, X, vt, f))
        w("%sbool is%sSet() const { return %s.isSet(); }" % (ind, X, f))
        w("%sbool set%s(const %s& value)" % (ind, X, vt))
        w("%s{" % ind)
        w("%s    %s.set(value);" % (ind, f))
        w("%s    return true;" % ind)
        w("%s}" % ind)
        if mv:
            w("%sbool set%s(%s&& value)" % (ind, X, vt))
            w("%s{" % ind)
            w("%s    %s.set(std::move(value));" % (ind, f))
            w("%s    return true;" % ind)
            w("%s}" % ind)
    elif m.restriction:
        w("%sconst %s& get%s() const { return %s.get(); }" % (ind, vt, X, f))
        w("%sbool set%s(const %s& value) { return %s.set(value); }" % (ind, X, vt, f))
        if mv:
            w("%sbool set%s(%s&& value) { return %s.set(std::move(value)); }" % (ind, X, vt, f))
    else:
        w("%sconst %s& get%s() const { return %s; }" % (ind, vt, X, f))
        w("%svoid set%s(const %s& value) { %s = value; }" % (ind, X, vt, f))
        if mv:
            w("%svoid set%s(%s&& value) { %s = std::move(value); }" % (ind, X, vt, f))


def field_decl(m):
    return "%s %s{};" % (member_decl_type(m), field(m))


class Writer:
    def __init__(self, module, model):
        self.m = module
        self.model = model
        self.h = []
        self.c = []

    # -- enumerations and restrictions

    def enum_decl(self, e, ind, in_class):
        h = self.h.append
        h("%senum class %s : qint32 {" % (ind, e.name))
        for v, ident in enumerate(e.idents):
            h("%s    %s = %d," % (ind, ident, v))
        h("%s};" % ind)
        static = "static " if in_class else ""
        export = "" if in_class else "KIV_INFRA_EXPORT "
        h("%s%s%sbool toString%s(const %s& value, QString& name);" % (ind, export, static, e.name, e.name))
        h("%s%s%sbool fromString%s(const QString& name, %s& value);" % (ind, export, static, e.name, e.name))
        h("%sstruct KIV_INFRA_EXPORT %sPr {" % (ind, e.name))
        h("%s    using value_type = %s;" % (ind, e.name))
        h("%s    static bool check(const %s& value);" % (ind, e.name))
        h("%s};" % ind)

    def enum_qname(self, e):
        return (e.scope.qname if e.scope else self.m.ns) + "::" + e.name

    def enum_table_def(self, e):
        c = self.c.append
        q = self.enum_qname(e)
        tbl = "enumTable_" + q.replace("::", "_")
        c("static const kiv::YangEnumEntry %sEntries[] = {" % tbl)
        for v, n in enumerate(e.names):
            c("    {%d, %s}," % (v, qstring(n)))
        c("};")
        c("static const kiv::YangEnumTable %s = {%sEntries, %d};" % (tbl, tbl, len(e.names)))
        self.enum_funcs.append((e, q, tbl))

    def enum_func_defs(self):
        c = self.c.append
        for e, q, tbl in self.enum_funcs:
            owner = (e.scope.qname + "::") if e.scope else ""
            ns = self.m.ns + "::"
            fn_scope = owner if e.scope else ns
            c("const kiv::YangEnumTable& %syangEnumTable(%s)" % (ns, q))
            c("{")
            c("    return %s;" % tbl)
            c("}")
            c("bool %stoString%s(const %s& value, QString& name)" % (fn_scope, e.name, q))
            c("{")
            c("    return %s.toString(int(value), name);" % tbl)
            c("}")
            c("bool %sfromString%s(const QString& name, %s& value)" % (fn_scope, e.name, q))
            c("{")
            c("    int v = 0;")
            c("    if (!%s.fromString(name, v))" % tbl)
            c("        return false;")
            c("    value = %s(v);" % q)
            c("    return true;")
            c("}")
            c("bool %sPr::check(const %s& value)" % (q, q))
            c("{")
            c("    return %s.contains(int(value));" % tbl)
            c("}")
            c("")

    def restriction_decl(self, r, ind):
        h = self.h.append
        h("%sstruct KIV_INFRA_EXPORT %s {" % (ind, r.name))
        h("%s    using value_type = %s;" % (ind, r.value_type))
        h("%s    static bool check(const value_type& value);" % ind)
        h("%s};" % ind)

    def restriction_def(self, r):
        c = self.c.append
        q = (r.scope.qname if r.scope else self.m.ns) + "::" + r.name
        c("bool %s::check(const value_type& value)" % q)
        c("{")
        if r.patterns:
            for i, p in enumerate(r.patterns):
                c("    static const QRegularExpression re%d(QString::fromUtf8(R\"kivre(\\A(?:%s)\\z)kivre\"));"
                  % (i, p))
            c("    return %s;" % " && ".join("re%d.match(value).hasMatch()" % i for i in range(len(r.patterns))))
        elif r.range:
            lo, hi = r.range
            conds = []
            if lo != 0 or r.value_type == "qint32":
                conds.append("value >= %d" % lo)
            conds.append("value <= %d" % hi)
            c("    return %s;" % " && ".join(conds))
        elif r.base == "list":
            check = r.alternatives[0][1][0]
            if check:
                c("    for (const auto& entry : value)")
                c("        if (!%s(entry))" % check)
                c("            return false;")
            else:
                c("    (void)value;")
            c("    return true;")
        elif r.base == "union":
            for cpp, checks in r.alternatives:
                c("    if (const %s* v = value.getPtr<%s>())" % (cpp, cpp))
                if any(ch is None for ch in checks):
                    c("        return v != nullptr;")
                else:
                    c("        return %s;" % " || ".join("%s(*v)" % ch for ch in checks))
            c("    return false;")
        else:
            c("    (void)value;")
            c("    return true;")
        c("}")
        c("")

    # -- classes

    def class_decl(self, cls, ind):
        h = self.h.append
        inner = ind + "    "
        h("%sclass KIV_INFRA_EXPORT %s : public kiv::YangBase {" % (ind, cls.name))
        h("%spublic:" % ind)
        if cls.block == "rpc":
            h("%sstatic const QString namespaceUri;" % inner)
            for sub in cls.items:
                self.class_decl(sub, inner)
            h("%s};" % ind)
            return
        h("%sstatic const QString name;" % inner)
        h("%sstatic const QString moduleName;" % inner)
        h("%sstatic const QString namespaceUri;" % inner)
        h("")
        for item in cls.items:
            if isinstance(item, Enum):
                self.enum_decl(item, inner, True)
            elif isinstance(item, Restriction):
                self.restriction_decl(item, inner)
            elif isinstance(item, Class):
                self.class_decl(item, inner)
        if cls.block == "choice":
            self.enum_decl(cls.selector, inner, True)
            h("%susing %sUnion = kiv::Union<%s>;" % (inner, cls.name, ", ".join(a.name for a in cls.nested())))
        h("")
        h("%s%s();" % (inner, cls.name))
        h("%s%s(const %s&) = default;" % (inner, cls.name, cls.name))
        h("%s%s& operator=(const %s&) = default;" % (inner, cls.name, cls.name))
        h("%s%s(%s&&) = default;" % (inner, cls.name, cls.name))
        h("%s%s& operator=(%s&&) = default;" % (inner, cls.name, cls.name))
        h("%s~%s() override;" % (inner, cls.name))
        h("%svoid accept(kiv::YangReader& reader) override;" % inner)
        h("%svoid accept(kiv::YangWriter& writer) const override;" % inner)
        h("%sType getType() const override { return Type(%d); }" % (inner, cls.kind))
        h("")
        if cls.block == "choice":
            E = cls.selector.name
            U = cls.name + "Union"
            h("%svoid get%s(%s& selector, %s& cases) const" % (inner, cls.name, E, U))
            h("%s{" % inner)
            h("%s    selector = _selector.get();" % inner)
            h("%s    cases = _cases;" % inner)
            h("%s}" % inner)
            h("%sbool set%s(const %s& selector, const %s& cases)" % (inner, cls.name, E, U))
            h("%s{" % inner)
            h("%s    if (!%sPr::check(selector) || cases.index() != int(selector))" % (inner, E))
            h("%s        return false;" % inner)
            h("%s    _selector.set(selector);" % inner)
            h("%s    _cases = cases;" % inner)
            h("%s    return true;" % inner)
            h("%s}" % inner)
            h("%sbool set%s(const %s& selector, %s&& cases)" % (inner, cls.name, E, U))
            h("%s{" % inner)
            h("%s    if (!%sPr::check(selector) || cases.index() != int(selector))" % (inner, E))
            h("%s        return false;" % inner)
            h("%s    _selector.set(selector);" % inner)
            h("%s    _cases = std::move(cases);" % inner)
            h("%s    return true;" % inner)
            h("%s}" % inner)
        for m in cls.members():
            accessors(m, self.h, inner)
        h("")
        h("%sprivate:" % ind)
        if cls.block == "choice":
            h("%skiv::YangPrType<%s, %sPr> _selector;" % (inner, cls.selector.name, cls.selector.name))
            h("%s%sUnion _cases;" % (inner, cls.name))
        for m in cls.members():
            h(inner + field_decl(m))
        h("%s};" % ind)

    def class_defs(self, cls):
        """Special members and accept of cls and its nested classes."""
        c = self.c.append
        if cls.block != "rpc":
            q = cls.qname
            c("%s::%s() = default;" % (q, cls.name))
            c("%s::~%s() = default;" % (q, cls.name))
            c("")
            for mode, (rw, vis) in (("reader", ("kiv::YangReader", "VisitorRead")),
                                    ("writer", ("kiv::YangWriter", "VisitorWrite"))):
                const = " const" if mode == "writer" else ""
                members = cls.members()
                used = members or cls.block == "choice"
                c("void %s::accept(%s&%s)%s" % (q, rw, (" " + mode) if used else "", const))
                c("{")
                if cls.block == "choice":
                    if mode == "reader":
                        c("    kiv::readChoice(reader, %s, _cases, _selector.ref());" % cpp_string(cls.node))
                    else:
                        c("    kiv::writeChoice(writer, %s, _cases);" % cpp_string(cls.node))
                for m in members:
                    node = cpp_string(m.node)
                    f = field(m)
                    if m.kind == "empty":
                        fn = "readEmptyLeaf" if mode == "reader" else "writeEmptyLeaf"
                        c("    kiv::%s(%s, %s, %s);" % (fn, mode, node, f))
                    else:
                        op = "read" if mode == "reader" else "write"
                        c("    kiv::%s<decltype(%s)>::%s(%s, %s, %s);" % (vis, f, op, mode, node, f))
                c("}")
                c("")
        for sub in cls.nested():
            self.class_defs(sub)

    def statics(self, cls, ns_expr):
        """Class constants in start-up order: namespace, nested classes, then name and module."""
        c = self.c.append
        q = cls.qname
        if cls.block == "rpc":
            c("const QString %s::namespaceUri = %s + QStringLiteral(\":%s\");" % (q, ns_expr, cls.rpc_name))
        else:
            c("const QString %s::namespaceUri = %s;" % (q, ns_expr))
        for item in cls.items:
            if isinstance(item, Class):
                self.statics(item, q + "::namespaceUri")
            elif isinstance(item, Enum):
                self.enum_table_def(item)
        if cls.block == "choice":
            self.enum_table_def(cls.selector)
        if cls.block != "rpc":
            c("const QString %s::name = %s;" % (q, qstring(cls.node)))
            c("const QString %s::moduleName = %s::moduleName;" % (q, self.m.ns))

    def restrictions_of(self, items, out):
        for item in items:
            if isinstance(item, Restriction):
                out.append(item)
            elif isinstance(item, Class):
                self.restrictions_of(item.items, out)
        return out

    def run(self):
        m = self.m
        h = self.h.append
        c = self.c.append
        self.enum_funcs = []
        guard = "KIV_YANG_%s_H" % re.sub(r"[^A-Z0-9]", "_", m.name.upper())
        h("// Generated by tools/yanggen.py from %s; do not edit." % os.path.basename(m.path))
        h("#ifndef %s" % guard)
        h("#define %s" % guard)
        h("")
        h('#include "runtime/KivInfraExport.h"')
        h('#include "yang/YangLink.h"')
        h('#include "yang/YangVisitor.h"')
        for imp in m.imports:
            h('#include "yang/%s.h"' % camel(imp))
        h("")
        h("#include <QByteArray>")
        h("#include <QList>")
        h("#include <QString>")
        h("")
        h("#include <utility>")
        h("")
        h("namespace %s {" % m.ns)
        h("")
        for name in ("moduleName", "namespaceUri", "revision", "description"):
            h("KIV_INFRA_EXPORT extern const QString %s;" % name)
        h("")
        all_enums = []
        for item in m.items:
            if isinstance(item, Enum):
                self.enum_decl(item, "", False)
                h("")
            elif isinstance(item, Restriction):
                self.restriction_decl(item, "")
                h("")
            elif isinstance(item, Class):
                self.class_decl(item, "")
                h("")
        # Found by argument-dependent lookup from the enumeration visitors.
        self.collect_enums(m.items, all_enums)
        for e in all_enums:
            h("KIV_INFRA_EXPORT const kiv::YangEnumTable& yangEnumTable(%s);" % self.enum_qname(e))
        h("")
        h("} // namespace %s" % m.ns)
        h("")
        h("#endif")

        c("// Generated by tools/yanggen.py from %s; do not edit." % os.path.basename(m.path))
        c('#include "yang/%s.h"' % m.file_base)
        c("")
        c("#include <QRegularExpression>")
        c("")
        c("// Constants are defined in start-up order: the module's own, then each class's namespace,")
        c("// its nested classes and its name, so that every copy finds its source built.")
        c("const QString %s::namespaceUri = %s;" % (m.ns, qstring(m.namespace_uri)))
        c("const QString %s::moduleName = %s;" % (m.ns, qstring(m.name)))
        c("const QString %s::revision = %s;" % (m.ns, qstring(m.revision)))
        c("const QString %s::description = %s;" % (m.ns, qstring(m.description)))
        c("")
        for item in m.items:
            if isinstance(item, Enum):
                self.enum_table_def(item)
            elif isinstance(item, Class):
                self.statics(item, m.ns + "::namespaceUri")
        c("")
        self.enum_func_defs()
        for r in self.restrictions_of(m.items, []):
            self.restriction_def(r)
        for item in m.items:
            if isinstance(item, Class):
                self.class_defs(item)
        return "\n".join(self.h) + "\n", "\n".join(self.c) + "\n"

    def collect_enums(self, items, out):
        for item in items:
            if isinstance(item, Enum):
                out.append(item)
            elif isinstance(item, Class):
                self.collect_enums(item.items, out)
                if item.selector:
                    out.append(item.selector)


# ---------------------------------------------------------------------------------------------
# Test catalogue: every class with a function that fills each of its members with a distinct
# value its restrictions accept, for the round-trip tests.

BUILTIN_FILL = {
    "quint8": "quint8(f.next())",
    "quint16": "quint16(f.next())",
    "quint32": "quint32(f.next())",
    "qint32": "-qint32(f.next())",
    "quint64": "f.u64()",
    "bool": "f.flag()",
    "QString": "f.text()",
    "QByteArray": "f.bytes()",
    "kiv::CommonName": "f.cname()",
}


def enum_qname(e):
    return (e.scope.qname if e.scope else e.module.ns) + "::" + e.name


def mangle(q):
    return re.sub(r"[^A-Za-z0-9]", "_", q)


class CatalogueWriter:
    def __init__(self, modules):
        self.modules = modules
        self.helpers = []
        self.helper_names = set()
        self.decls = []
        self.defs = []
        self.entries = []

    def restriction_qname(self, r):
        return (r.scope.qname if r.scope else r.module.ns) + "::" + r.name

    def enum_value(self, e):
        return "%s(f.pick(%d))" % (enum_qname(e), len(e.names))

    def value_expr(self, cpp, pr_sym, type_sym):
        if isinstance(pr_sym, tuple):
            return self.enum_value(pr_sym[1])
        if isinstance(pr_sym, Restriction):
            return self.restriction_value(pr_sym)
        if isinstance(type_sym, Enum):
            return self.enum_value(type_sym)
        if cpp in BUILTIN_FILL:
            return BUILTIN_FILL[cpp]
        raise DescriptionError("no test value for type %s" % cpp)

    def restriction_value(self, r):
        q = self.restriction_qname(r)
        if r.patterns:
            if not r.examples:
                raise DescriptionError("restriction %s needs example texts for the test catalogue" % q)
            name = "examples_" + mangle(q)
            if name not in self.helper_names:
                self.helper_names.add(name)
                self.helpers.append("const char* const %s[] = {%s};" % (
                    name, ", ".join(cpp_string(x) for x in r.examples)))
            return "f.example(%s, %d)" % (name, len(r.examples))
        if r.range:
            lo, hi = r.range
            return "%s(%d + f.pick(%d))" % (r.value_type, lo, hi - lo + 1)
        if r.base == "list":
            cpp, pr_sym, sym = r.entry
            e = self.value_expr(cpp, pr_sym, sym)
            return "%s{%s, %s}" % (r.value_type, e, e)
        if r.base == "union":
            name = "unionValue_" + mangle(q)
            if name not in self.helper_names:
                self.helper_names.add(name)
                lines = ["%s %s(YangFill& f)" % (r.value_type, name), "{",
                         "    switch (f.arm(%d)) {" % len(r.alt_syms)]
                for k, (cpp, prs, sym) in enumerate(r.alt_syms):
                    if any(p is None for p in prs):
                        e = self.value_expr(cpp, None, sym)
                    else:
                        choices = [self.value_expr(cpp, p, sym) for p in prs]
                        e = choices[0]
                        for i, other in enumerate(choices[1:], 1):
                            e = "(f.pick(%d) < %d ? %s(%s) : %s(%s))" % (len(choices), i, cpp, e, cpp, other)
                    label = "default" if k == len(r.alt_syms) - 1 else "case %d" % k
                    lines.append("    %s:" % label)
                    lines.append("        return %s(%s(%s));" % (r.value_type, cpp, e))
                lines += ["    }", "}", ""]
                self.helpers.append("\n".join(lines))
            return "%s(f)" % name
        return "f.text()"

    def member_fill(self, cls, m):
        X = m.member_name
        out = []
        if m.kind == "uses":
            out.append("fill(o.get%s(), f);" % X)
        elif m.kind == "child":
            out.append("{ %s c; fill(c, f); o.set%s(c); }" % (m.value_type, X))
        elif m.kind == "list":
            out.append("{ QList<%s> l; for (int i = 0; i < 2; ++i) { %s e; fill(e, f); l.append(e); } "
                       "o.set%s(l); }" % (m.value_type, m.value_type, X))
        elif m.kind == "leaflist":
            e = self.value_expr(m.value_type, m.pr_sym, m.type_sym)
            out.append("o.set%s(QList<%s>{%s, %s});" % (X, m.value_type, e, e))
        elif m.kind == "link":
            out.append("o.set%s(f.link());" % X)
        elif m.kind == "links":
            out.append("o.set%s({f.link(), f.link()});" % X)
        elif m.kind == "empty":
            # A case made of one empty leaf exists in XML only while the leaf is present.
            sole = cls.block == "case" and len(cls.members()) == 1
            out.append("o.set%s(%s);" % (X, "true" if sole else "f.optionals"))
        else:
            e = self.value_expr(m.value_type, m.pr_sym, m.type_sym)
            if m.restriction or m.optional:
                out.append("f.expect(o.set%s(%s), %s);" % (X, e, cpp_string(m.node)))
            else:
                out.append("o.set%s(%s);" % (X, e))
        if (m.optional or m.kind == "link") and m.kind != "empty":
            return ["if (f.optionals) " + out[0]]
        return out

    def class_fill(self, cls):
        q = cls.qname
        self.decls.append("void fill(%s& o, YangFill& f);" % q)
        body = []
        if cls.block == "choice":
            alts = cls.nested()
            body.append("switch (f.caseArm(%d)) {" % len(alts))
            for k, a in enumerate(alts):
                label = "default" if k == len(alts) - 1 else "case %d" % k
                body.append("%s: {" % label)
                body.append("    %s a;" % a.qname)
                body.append("    fill(a, f);")
                body.append("    f.expect(o.set%s(%s::%s(%d), %s::%sUnion(a)), %s);" % (
                    cls.name, q, cls.selector.name, k, q, cls.name, cpp_string(cls.node)))
                body.append("    break;")
                body.append("}")
            body.append("}")
        else:
            for m in cls.members():
                body.extend(self.member_fill(cls, m))
        body = ["(void)o;", "(void)f;"] + body
        self.defs.append("void fill(%s& o, YangFill& f)\n{\n%s\n}\n" % (q, "\n".join("    " + b for b in body)))
        self.entries.append("    {%s, &%s::name, &%s::namespaceUri, %d, [] { return std::unique_ptr<kiv::YangBase>(new %s); },\n"
                            "     [](kiv::YangBase& o, YangFill& f) { fill(static_cast<%s&>(o), f); }},"
                            % (cpp_string(q), q, q, cls.kind, q, q))

    def walk(self, items):
        for item in items:
            if isinstance(item, Class):
                if item.block != "rpc":
                    self.class_fill(item)
                self.walk(item.items)

    def run(self):
        for m in self.modules:
            self.walk(m.items)
        out = ["// Generated by tools/yanggen.py; do not edit.", '#include "YangCatalogue.h"', ""]
        for m in self.modules:
            out.append('#include "yang/%s.h"' % m.file_base)
        out += ["", "#include <memory>", "", "namespace {", ""]
        out += self.decls + [""] + self.helpers + [""] + self.defs
        out += ["} // namespace", "", "const YangClassEntry yangClassCatalogue[] = {"]
        out += self.entries
        out += ["};", "const int yangClassCatalogueSize = int(sizeof(yangClassCatalogue) / sizeof(yangClassCatalogue[0]));", ""]
        return "\n".join(out)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", help="output directory (files go to <out>/yang/)")
    ap.add_argument("--ref", action="append", default=[], help="description read for its names only")
    ap.add_argument("--list", action="store_true", help="print the output base names and stop")
    ap.add_argument("--catalogue", help="write the test catalogue of every class of every module to this file")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    try:
        modules = [parse_file(p) for p in args.files]
        if args.list:
            for m in modules:
                print(m.file_base)
            return 0
        refs = [parse_file(p) for p in args.ref]
        model = Model(refs + modules)
        model.resolve()
        if args.catalogue:
            write_if_changed(args.catalogue, CatalogueWriter(refs + modules).run())
            return 0
        if not args.out:
            ap.error("--out is required")
        os.makedirs(os.path.join(args.out, "yang"), exist_ok=True)
        for m in modules:
            header, source = Writer(m, model).run()
            write_if_changed(os.path.join(args.out, "yang", m.file_base + ".h"), header)
            write_if_changed(os.path.join(args.out, "yang", m.file_base + ".cpp"), source)
    except DescriptionError as e:
        print("yanggen: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
