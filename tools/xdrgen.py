#!/usr/bin/env python3
"""Generates the C-API record catalogue from tools/xdr_catalogue.txt.

Writes into the output directory:
  kiv_records.h      the C99 record header (structs, enumerations, typedefs), installed
  kiv_internal_records.h  the daemon-internal records (marked "internal"), never installed
  KivRecordsXdr.h    the codec traits of every record and enumeration
  KivRecordsXdr.cpp  their visits, type name texts and the catalogue description

Usage: xdrgen.py <table> <output directory>
"""

import os
import re
import sys

PRIMITIVES = {
    # type: (C type, reflection kind)
    'u8': ('uint8_t', 'U8'),
    'i8': ('int8_t', 'I8'),
    'u16': ('uint16_t', 'U16'),
    'i16': ('int16_t', 'I16'),
    'u32': ('uint32_t', 'U32'),
    'i32': ('int32_t', 'I32'),
    'u64': ('uint64_t', 'U64'),
    'i64': ('int64_t', 'I64'),
    'bool': ('bool', 'Bool'),
    'double': ('double', 'Double'),
    'err': ('kiv_err_t', 'I32'),
}

MIN_WIRE = {'U64': 8, 'I64': 8, 'Double': 8, 'NetAddr': 8}


class TableError(Exception):
    pass


class Type:
    """One parsed field type."""

    def __init__(self, kind, arg=None, size=None):
        self.kind = kind  # prim enum str8 utf8 opaque bytes chars netaddr reserved list opt record nowire
        self.arg = arg    # primitive name, enum/record name, element Type, or nowire C type
        self.size = size  # bytes/chars/nowire array length


class Field:
    def __init__(self, name, ftype, opts, comment, line):
        self.name = name
        self.type = ftype
        self.secret = 'secret' in opts
        self.count_ctype = opts.get('count', 'size_t')
        self.len_ctype = opts.get('len', 'uint32_t')
        self.len_field = None
        if self.len_ctype.startswith('@'):
            self.len_field = self.len_ctype[1:]
            self.len_ctype = None
        self.comment = comment
        self.line = line


class Union:
    def __init__(self, disc, member, line):
        self.disc = disc
        self.member = member
        self.arms = []  # (values, Field or None)
        self.line = line


class Enum:
    def __init__(self, name, text, comment, group):
        self.name = name
        self.text = text or name + '_t'
        self.values = []  # (constant, value, comment)
        self.comment = comment
        self.group = group


class Record:
    def __init__(self, name, opts, comment, group):
        self.name = name
        self.after_decode = opts.get('after_decode')
        self.internal = opts.get('internal', False)
        self.items = []  # Field or Union
        self.comment = comment
        self.group = group

    def fields(self):
        return [i for i in self.items if isinstance(i, Field)]

    def union(self):
        for i in self.items:
            if isinstance(i, Union):
                return i
        return None


def split_comment(line):
    if '--' in line:
        body, comment = line.split('--', 1)
        return body.strip(), comment.strip()
    return line.strip(), None


def parse_opts(words):
    opts = {}
    rest = []
    for w in words:
        if '=' in w:
            k, v = w.split('=', 1)
            opts[k] = v
        elif w in ('secret', 'internal'):
            opts[w] = True
        else:
            rest.append(w)
    return opts, rest


def parse_type(text, lineno):
    if text in PRIMITIVES:
        return Type('prim', text)
    if text in ('str8', 'utf8', 'opaque', 'netaddr', 'reserved'):
        return Type(text)
    m = re.fullmatch(r'(bytes|chars)\((\d+)\)', text)
    if m:
        return Type(m.group(1), size=int(m.group(2)))
    m = re.fullmatch(r'enum\((\w+)\)', text)
    if m:
        return Type('enum', m.group(1))
    m = re.fullmatch(r'(list|opt)\((\w+)\)', text)
    if m:
        return Type(m.group(1), parse_type(m.group(2), lineno))
    m = re.fullmatch(r'nowire\(([\w* ]+),(\d+)\)', text)
    if m:
        return Type('nowire', m.group(1).strip(), int(m.group(2)))
    if re.fullmatch(r'kiv_\w+', text):
        return Type('record', text)
    raise TableError('line %d: unknown type %s' % (lineno, text))


def parse_values(text, lineno):
    values = []
    for part in text.split(','):
        if '-' in part[1:]:
            lo, hi = part.split('-', 1)
            values.extend(range(int(lo, 0), int(hi, 0) + 1))
        else:
            values.append(int(part, 0))
    return values


def parse(path):
    enums, records, order = {}, {}, []
    group = None
    current = None
    union = None
    with open(path, encoding='utf-8') as f:
        for lineno, raw in enumerate(f, 1):
            if raw.lstrip().startswith('#') or not raw.strip():
                continue
            body, comment = split_comment(raw)
            words = body.split()
            head = words[0]
            if head == 'group' and current is None:
                group = body[len('group'):].strip()
                order.append(('group', group))
            elif head == 'enum' and current is None:
                opts, rest = parse_opts(words[1:])
                current = Enum(rest[0], opts.get('text'), comment, group)
                enums[current.name] = current
                order.append(('enum', current.name))
            elif head == 'record' and current is None:
                opts, rest = parse_opts(words[1:])
                current = Record(rest[0], opts, comment, group)
                records[current.name] = current
                order.append(('record', current.name))
            elif head == 'end':
                if union is not None:
                    union = None
                elif current is not None:
                    current = None
                else:
                    raise TableError('line %d: end without a block' % lineno)
            elif isinstance(current, Enum):
                current.values.append((words[0], int(words[1], 0), comment))
            elif isinstance(current, Record) and union is not None:
                values = parse_values(words[0], lineno)
                if words[1] == '-':
                    union.arms.append((values, None))
                else:
                    opts, rest = parse_opts(words[3:])
                    union.arms.append((values, Field(words[1], parse_type(words[2], lineno), opts, comment, lineno)))
            elif isinstance(current, Record) and head == 'union':
                opts, rest = parse_opts(words[2:])
                union = Union(words[1], opts.get('member'), lineno)
                current.items.append(union)
            elif isinstance(current, Record):
                opts, rest = parse_opts(words[2:])
                if rest:
                    raise TableError('line %d: unexpected %s' % (lineno, ' '.join(rest)))
                current.items.append(Field(words[0], parse_type(words[1], lineno), opts, comment, lineno))
            else:
                raise TableError('line %d: cannot read "%s"' % (lineno, body))
    if current is not None:
        raise TableError('%s is not closed with end' % current.name)
    check(enums, records)
    return enums, records, order


def check(enums, records):
    def check_type(t, where):
        if t.kind == 'enum' and t.arg not in enums:
            raise TableError('%s: unknown enumeration %s' % (where, t.arg))
        if t.kind == 'record' and t.arg not in records:
            raise TableError('%s: unknown record %s' % (where, t.arg))
        if t.kind in ('list', 'opt'):
            check_type(t.arg, where)
    def holds(t):
        while t.kind in ('list', 'opt'):
            t = t.arg
        return t.arg if t.kind == 'record' else None
    for r in records.values():
        names = set()
        for item in r.items:
            if isinstance(item, Field):
                check_type(item.type, r.name + '.' + item.name)
                held = holds(item.type)
                if not r.internal and held and records[held].internal:
                    raise TableError('%s.%s: a public record cannot hold the internal %s' % (r.name, item.name, held))
                names.add(item.name)
            else:
                if item.disc not in names:
                    raise TableError('%s: discriminator %s must come before its union' % (r.name, item.disc))
                seen = set()
                for values, f in item.arms:
                    for v in values:
                        if v in seen:
                            raise TableError('%s: union value %d twice' % (r.name, v))
                        seen.add(v)
                    if f is not None:
                        check_type(f.type, r.name + '.' + f.name)
                members = {f.name for _, f in item.arms if f is not None}
                if item.member is None and len(members) > 1:
                    raise TableError('%s: a union of several members needs member=' % r.name)


# ---------------------------------------------------------------------------
# C record header

def c_type(t):
    if t.kind == 'prim':
        return PRIMITIVES[t.arg][0]
    if t.kind == 'enum':
        return t.arg + '_t'
    if t.kind == 'str8':
        return 'char*'
    if t.kind == 'utf8':
        return 'unsigned char*'
    if t.kind == 'netaddr':
        return 'kiv_netaddr_t'
    if t.kind == 'record':
        return t.arg + '_t'
    raise TableError('no plain C type for %s' % t.kind)


def c_decls(f):
    """C member declarations of one field, as (declaration, comment) pairs."""
    t = f.type
    comment = f.comment
    if f.secret:
        comment = (comment + '; ' if comment else '') + 'secret: masked in log output'
    if t.kind == 'opaque':
        decls = []
        if f.len_field is None:
            decls.append(('%s %s_len;' % (f.len_ctype, f.name), None))
        decls.append(('unsigned char* %s;' % f.name, comment or ('length in %s' % f.len_field if f.len_field else None)))
        return decls
    if t.kind == 'bytes':
        return [('uint8_t %s[%d];' % (f.name, t.size), comment)]
    if t.kind == 'chars':
        return [('char %s[%d];' % (f.name, t.size), comment)]
    if t.kind == 'reserved':
        return [('void* %s;' % f.name, comment or 'reserved for extensions, always NULL')]
    if t.kind == 'nowire':
        return [('%s %s[%d];' % (t.arg, f.name, t.size), comment)]
    if t.kind == 'list':
        return [('%s num_%s;' % (f.count_ctype, f.name), None),
                ('%s* %s;' % (c_type(t.arg), f.name), comment)]
    if t.kind == 'opt':
        return [('%s* %s;' % (c_type(t.arg), f.name), comment or 'optional, may be NULL')]
    return [('%s %s;' % (c_type(t), f.name), comment)]


def record_deps(r):
    """Records held by value inside r (they must be defined first in C)."""
    deps = []
    for item in r.items:
        fields = [item] if isinstance(item, Field) else [f for _, f in item.arms if f is not None]
        for f in fields:
            if f.type.kind == 'record':
                deps.append(f.type.arg)
    return deps


def names_of(order, *kinds):
    """The names of the given kinds, in table order."""
    return [name for kind, name in order if kind in kinds]


def definition_order(records, order):
    done, result = set(), []

    def visit(name, stack):
        if name in done:
            return
        if name in stack:
            raise TableError('records hold each other by value: %s' % ' -> '.join(stack + [name]))
        for d in record_deps(records[name]):
            visit(d, stack + [name])
        done.add(name)
        result.append(name)
    for name in names_of(order, 'record'):
        visit(name, [])
    return result


def union_members(u):
    members, seen = [], {}
    for values, f in u.arms:
        if f is None:
            continue
        if f.name in seen:
            continue
        seen[f.name] = f
        members.append(f)
    return members


def emit_structs(w, records, order, internal):
    """The struct definitions of the public or the internal records, in an order C accepts,
    each introduced by its group."""
    last_group = None
    for name in definition_order(records, order):
        r = records[name]
        if r.internal != internal:
            continue
        if r.group != last_group:
            w('/* ---- %s ---- */' % r.group)
            w('')
            last_group = r.group
        if r.comment:
            w('/* %s */' % r.comment)
        w('struct %s {' % r.name)
        for item in r.items:
            if isinstance(item, Field):
                for decl, comment in c_decls(item):
                    w(('    %-40s /* %s */' % (decl, comment)) if comment else '    ' + decl)
                continue
            members = union_members(item)
            arm_of = {}
            for values, f in item.arms:
                if f is not None:
                    arm_of.setdefault(f.name, []).extend(values)
            if item.member is None:
                for f in members:
                    for decl, comment in c_decls(f):
                        note = 'only when %s is %s' % (item.disc, ', '.join(str(v) for v in arm_of[f.name]))
                        w('    %-40s /* %s */' % (decl, note + ('; ' + comment if comment else '')))
                continue
            w('    union { /* by %s */' % item.disc)
            for f in members:
                values = arm_of[f.name]
                for decl, comment in c_decls(f):
                    note = '%s %s' % (item.disc, ', '.join(('0x%X' % v) if v > 255 else str(v) for v in values))
                    w('        %-36s /* %s */' % (decl, note + ('; ' + comment if comment else '')))
            if not members:
                w('        char none_;')
            w('    } %s;' % item.member)
        w('};')
        w('')


def records_of(records, order, internal):
    return [n for n in names_of(order, 'record') if records[n].internal == internal]


def emit_c_header(enums, records, order):
    out = []
    w = out.append
    w('/* The C-API records: generated from tools/xdr_catalogue.txt by tools/xdrgen.py. */')
    w('/* Field order is the wire order; fields are only ever added at the end of a record. */')
    w('#ifndef KIV_RECORDS_H')
    w('#define KIV_RECORDS_H')
    w('')
    w('#include <stdbool.h>')
    w('#include <stddef.h>')
    w('#include <stdint.h>')
    w('#include <sys/socket.h>')
    w('')
    w('#ifdef __cplusplus')
    w('extern "C" {')
    w('/* Any 32-bit value is a valid value of an enumeration, as on the wire. */')
    w('#define KIV_ENUM_BASE : uint32_t')
    w('#else')
    w('#define KIV_ENUM_BASE')
    w('#endif')
    w('')
    w('/* Result code of every call: 0 success, 1 no more results, negative values errors. */')
    w('#ifndef KIV_ERR_T_DEFINED')
    w('#define KIV_ERR_T_DEFINED')
    w('typedef int32_t kiv_err_t;')
    w('#endif')
    w('')
    w('/* Network address: family, port (network order) and the IPv4 or IPv6 address. */')
    w('typedef struct sockaddr_storage kiv_netaddr_t;')
    w('')
    w('/* Every record can be named as struct <name>, <name> or <name>_t. */')
    for name in records_of(records, order, False):
        w('typedef struct %s %s;' % (name, name))
        w('typedef struct %s %s_t;' % (name, name))
    w('')
    # Enumerations grouped as in the table.
    group = None
    for kind, name in order:
        if kind == 'group':
            group = name
            continue
        if kind != 'enum':
            continue
        e = enums[name]
        w('/* %s: %s */' % (e.group, e.comment) if e.comment else '/* %s */' % e.group)
        w('enum %s KIV_ENUM_BASE {' % e.name)
        for i, (const, value, comment) in enumerate(e.values):
            sep = ',' if i + 1 < len(e.values) else ''
            text = '    %s = 0x%X%s' % (const, value, sep) if value > 255 else '    %s = %d%s' % (const, value, sep)
            if comment:
                text = '%-48s /* %s */' % (text, comment)
            w(text)
        w('};')
        w('typedef enum %s %s;' % (e.name, e.name))
        w('typedef enum %s %s_t;' % (e.name, e.name))
        if e.text not in (e.name, e.name + '_t'):
            w('typedef enum %s %s;' % (e.name, e.text))
        w('')
    emit_structs(w, records, order, False)
    w('#ifdef __cplusplus')
    w('}')
    w('#endif')
    w('#undef KIV_ENUM_BASE')
    w('')
    w('#endif /* KIV_RECORDS_H */')
    return '\n'.join(out) + '\n'


def emit_internal_header(records, order):
    out = []
    w = out.append
    w('/* The daemon-internal records: generated from tools/xdr_catalogue.txt by tools/xdrgen.py. */')
    w('/* They never leave the process and are not installed; their codec is the C-API records\' one. */')
    w('#ifndef KIV_INTERNAL_RECORDS_H')
    w('#define KIV_INTERNAL_RECORDS_H')
    w('')
    w('#include "kiv_records.h"')
    w('')
    w('#ifdef __cplusplus')
    w('extern "C" {')
    w('#endif')
    w('')
    for name in records_of(records, order, True):
        w('typedef struct %s %s;' % (name, name))
        w('typedef struct %s %s_t;' % (name, name))
    w('')
    emit_structs(w, records, order, True)
    w('#ifdef __cplusplus')
    w('}')
    w('#endif')
    w('')
    w('#endif /* KIV_INTERNAL_RECORDS_H */')
    return '\n'.join(out) + '\n'


# ---------------------------------------------------------------------------
# C++ traits, visits and the catalogue description

def member_path(r, f, union):
    if union is not None and union.member:
        return union.member + '.' + f.name
    return f.name


def visit_call(r, f, path, indent):
    t = f.type
    name = '"%s"' % f.name
    if t.kind in ('prim', 'str8', 'utf8', 'netaddr'):
        call = 'xdrField(x, %s, r.%s);' % (name, path)
    elif t.kind == 'enum':
        call = 'xdrEnum(x, %s, r.%s);' % (name, path)
    elif t.kind == 'record':
        call = 'visit_%s(x, %s, r.%s);' % (t.arg, name, path)
    elif t.kind == 'opaque':
        length = f.len_field if f.len_field else path + '_len'
        call = 'xdrOpaque(x, %s, r.%s, r.%s);' % (name, length, path)
    elif t.kind in ('bytes', 'chars'):
        call = 'xdrVector(x, %s, r.%s);' % (name, path)
    elif t.kind == 'list':
        prefix, _, last = path.rpartition('.')
        count = (prefix + '.' if prefix else '') + 'num_' + last
        call = 'xdrList(x, %s, r.%s, r.%s);' % (name, count, path)
    elif t.kind == 'opt':
        call = 'xdrOptional(x, %s, r.%s);' % (name, path)
    elif t.kind == 'reserved':
        call = 'xdrReserved(x, %s, r.%s);' % (name, path)
    elif t.kind == 'nowire':
        return []
    else:
        raise TableError('cannot visit %s' % t.kind)
    if f.secret:
        return [indent + 'x.beginSecret();', indent + call, indent + 'x.endSecret();']
    return [indent + call]


def emit_traits_header(enums, records, order):
    out = []
    w = out.append
    w('// Codec traits of the catalogue: generated from tools/xdr_catalogue.txt by tools/xdrgen.py.')
    w('#pragma once')
    w('')
    w('#include "xdr/CppXdr.h"')
    w('#include "kiv_internal_records.h"')
    w('')
    w('namespace kiv {')
    w('')
    w('// One visit per visitor with steps of its own; any other visitor takes the CppXdr one.')
    w('#define KIV_XDR_TYPE(T, WIRE)                                                  \\')
    w('    template <>                                                                \\')
    w('    struct KIV_INFRA_EXPORT XdrTraits<T> {                                     \\')
    w('        static constexpr std::uint32_t minWire = WIRE;                         \\')
    w('        static void visit(CppXdr& xdr, const char* name, T& value);            \\')
    w('        static void visit(CppXdrSizer& xdr, const char* name, T& value);       \\')
    w('        static void visit(XdrSizedWriter& xdr, const char* name, T& value);    \\')
    w('        static void visit(CppXdrReader& xdr, const char* name, T& value);      \\')
    w('        static void visit(CppXdrDtor& xdr, const char* name, T& value);        \\')
    w('        static void visit(CppXdrCopier& xdr, const char* name, T& value);      \\')
    w('        static const char* typeName();                                         \\')
    w('        static const XdrRecordInfo* info();                                    \\')
    w('    }')
    w('')
    for name in names_of(order, 'enum', 'record'):
        w('KIV_XDR_TYPE(%s, 4);' % name)
    w('')
    w('#undef KIV_XDR_TYPE')
    w('')
    w('} // namespace kiv')
    return '\n'.join(out) + '\n'


KIND_OF = {'str8': 'Str8', 'utf8': 'Utf8', 'opaque': 'Opaque', 'bytes': 'Bytes', 'chars': 'Bytes',
           'netaddr': 'NetAddr', 'record': 'Record', 'list': 'List', 'opt': 'Optional',
           'reserved': 'Reserved', 'enum': 'Enum', 'nowire': 'NoWire'}


def kind_of(t):
    if t.kind == 'prim':
        return PRIMITIVES[t.arg][1]
    return KIND_OF[t.kind]


def cxx_type(t):
    if t.kind in ('record', 'enum'):
        return t.arg
    return c_type(t)


def u32_array(array, values):
    return 'const std::uint32_t %s[] = {%s};' % (array, ', '.join('0x%X' % v for v in values))


def emit_traits_source(enums, records, order):
    out = []
    w = out.append
    w('// Visits, type name texts and the catalogue description: generated from')
    w('// tools/xdr_catalogue.txt by tools/xdrgen.py.')
    w('#include "KivRecordsXdr.h"')
    w('#include "xdr/CppXdrCopier.h"')
    w('#include "xdr/CppXdrDtor.h"')
    w('#include "xdr/CppXdrReader.h"')
    w('#include "xdr/CppXdrSizer.h"')
    w('#include "xdr/CppXdrWriter.h"')
    w('#include "xdr/XdrCatalogue.h"')
    w('')
    w('#include <cstring>')
    w('')
    hooks = sorted({r.after_decode for r in records.values() if r.after_decode})
    for hook in hooks:
        ns, _, fn = hook.rpartition('::')
        rec = [r.name for r in records.values() if r.after_decode == hook][0]
        w('namespace %s { void %s(%s& record); }' % (ns, fn, rec))
    w('')
    w('namespace kiv {')
    w('')
    for name in names_of(order, 'record'):
        w('extern const XdrRecordInfo info_%s;' % name)
    w('')
    w('namespace {')
    for kind, name in order:
        if kind in ('enum', 'record'):
            text = enums[name].text if kind == 'enum' else name + '_t'
            w('const char typeName_%s[] = "%s";' % (name, text))
    w('} // namespace')
    w('')
    # The visits: one template per type, instantiated for each visitor with steps of its own.
    w('namespace {')
    w('')
    for name in names_of(order, 'record'):
        w('template <class X>')
        w('void visit_%s(X& x, const char* name, %s& r);' % (name, name))
    w('')
    # Enumerations: a 32-bit value named by the enumeration's type name text.
    for name in names_of(order, 'enum'):
        w('template <class X>')
        w('inline void visit_%s(X& x, const char* name, %s& value)' % (name, name))
        w('{')
        w('    xdrEnum(x, name ? name : typeName_%s, value);' % name)
        w('}')
        w('')
    # Records.
    for name in names_of(order, 'record'):
        r = records[name]
        w('template <class X>')
        w('void visit_%s(X& x, const char* name, %s& r)' % (name, name))
        w('{')
        w('    const auto envelope = x.openRecord(name ? name : typeName_%s);' % name)
        for item in r.items:
            if isinstance(item, Field):
                out.extend(visit_call(r, item, member_path(r, item, None), '    '))
                continue
            w('    switch (static_cast<std::uint32_t>(r.%s)) {' % item.disc)
            for values, f in item.arms:
                for v in values:
                    w('    case 0x%X:' % v)
                if f is None:
                    w('        break;')
                else:
                    out.extend(visit_call(r, f, member_path(r, f, item), '        '))
                    w('        break;')
            w('    default:')
            w('        xdrUnknownArm(x);')
            w('        break;')
            w('    }')
        # A copy holds its source's values of the fields that never travel: cleared as a
        # decode leaves them, before the hook that rebuilds them.
        for item in r.fields():
            if item.type.kind == 'nowire':
                w('    if (x.getDirection() == CppXdr::Copy)')
                w('        xdrClear(r.%s, sizeof r.%s);' % (item.name, item.name))
        if r.after_decode:
            w('    if (x.getDirection() == CppXdr::Decode || x.getDirection() == CppXdr::Copy)')
            w('        %s(r);' % r.after_decode)
        for item in r.fields():
            if item.type.kind == 'nowire':
                w('    if (x.getDirection() == CppXdr::Free)')
                w('        xdrClear(r.%s, sizeof r.%s);' % (item.name, item.name))
        w('    x.closeRecord(envelope);')
        w('}')
        w('')
    w('} // namespace')
    w('')
    w('#define KIV_XDR_VISIT(T, X) \\')
    w('    void XdrTraits<T>::visit(X& x, const char* name, T& value) { visit_##T(x, name, value); }')
    w('#define KIV_XDR_TRAITS(T, INFO)                        \\')
    w('    KIV_XDR_VISIT(T, CppXdr)                           \\')
    w('    KIV_XDR_VISIT(T, CppXdrSizer)                      \\')
    w('    KIV_XDR_VISIT(T, XdrSizedWriter)                   \\')
    w('    KIV_XDR_VISIT(T, CppXdrReader)                     \\')
    w('    KIV_XDR_VISIT(T, CppXdrDtor)                       \\')
    w('    KIV_XDR_VISIT(T, CppXdrCopier)                     \\')
    w('    const char* XdrTraits<T>::typeName() { return typeName_##T; } \\')
    w('    const XdrRecordInfo* XdrTraits<T>::info() { return INFO; }')
    w('')
    for name in names_of(order, 'enum'):
        w('KIV_XDR_TRAITS(%s, nullptr)' % name)
    for name in names_of(order, 'record'):
        w('KIV_XDR_TRAITS(%s, &info_%s)' % (name, name))
    w('')
    w('#undef KIV_XDR_TRAITS')
    w('#undef KIV_XDR_VISIT')
    w('')
    # Catalogue description.
    w('namespace {')
    w('')
    w('template <class R>')
    w('void visitAny(CppXdr& x, const char* name, void* record)')
    w('{')
    w('    XdrTraits<R>::visit(x, name, *static_cast<R*>(record));')
    w('}')
    w('')
    w('template <class R>')
    w('void writeAny(CppXdrWriter& writer, const char* name, void* record)')
    w('{')
    w('    writer.handle(name, *static_cast<R*>(record));')
    w('}')
    w('')
    w('template <class R>')
    w('void readAny(CppXdrReader& reader, const char* name, void* record)')
    w('{')
    w('    reader.handle(name, *static_cast<R*>(record));')
    w('}')
    w('')
    w('template <class R>')
    w('bool copyAny(const void* source, void* destination, std::uint64_t* encodedBytes)')
    w('{')
    w('    return xdrDeepCopy(*static_cast<const R*>(source), *static_cast<R*>(destination), encodedBytes);')
    w('}')
    w('')
    w('#define KIV_FIELD_SIZE(R, m) sizeof(static_cast<R*>(nullptr)->m)')
    w('')
    for name in names_of(order, 'record'):
        r = records[name]
        rows = []
        index = {}
        union = r.union()
        all_fields = []
        for item in r.items:
            if isinstance(item, Field):
                index[item.name] = len(all_fields)
                all_fields.append((item, None, None))
            else:
                merged = {}
                for n, (values, f) in enumerate(item.arms):
                    if f is None:
                        continue
                    if f.name in merged:
                        merged[f.name][2].append(n)
                    else:
                        merged[f.name] = (f, item, [n])
                        all_fields.append(merged[f.name])
        # Only the arm tables a field points at: an unused one fails clang's -Werror.
        for f, u, arm_ids in all_fields:
            if u is not None and len(arm_ids) == 1:
                w(u32_array('arms_%s_%d' % (name, arm_ids[0]), u.arms[arm_ids[0]][0]))
        for f, u, arm_ids in all_fields:
            if u is not None and len(arm_ids) > 1:
                values = []
                for n in arm_ids:
                    values.extend(u.arms[n][0])
                w(u32_array('arms_%s_%s' % (name, f.name), values))
        if union:
            values = [v for vs, _ in union.arms for v in vs]
            w(u32_array('unionValues_' + name, values))
        w('const XdrFieldInfo fields_%s[] = {' % name)
        for f, u, arm_ids in all_fields:
            t = f.type
            path = member_path(r, f, u)
            kind_name = kind_of(t)
            offset = 'offsetof(%s, %s)' % (name, path)
            size = 'KIV_FIELD_SIZE(%s, %s)' % (name, path)
            aux_off, aux_size = '0', '0'
            elem_kind, elem_size, rec = 'XdrKind::U8', '0', 'nullptr'
            aux = None
            if t.kind == 'opaque':
                aux = f.len_field if f.len_field else path + '_len'
            if t.kind == 'list':
                prefix, _, last = path.rpartition('.')
                aux = (prefix + '.' if prefix else '') + 'num_' + last
            if aux:
                aux_off = 'offsetof(%s, %s)' % (name, aux)
                aux_size = 'KIV_FIELD_SIZE(%s, %s)' % (name, aux)
            if t.kind in ('list', 'opt'):
                et = t.arg
                elem_kind = 'XdrKind::' + kind_of(et)
                elem_size = 'sizeof(%s)' % cxx_type(et)
                if et.kind == 'record':
                    rec = '&info_' + et.arg
            if t.kind == 'record':
                rec = '&info_' + t.arg
            disc = str(index[u.disc]) if u is not None else '-1'
            if u is None:
                arm_ptr, arm_n = 'nullptr', '0'
            else:
                arm_ptr = 'arms_%s_%s' % (name, arm_ids[0] if len(arm_ids) == 1 else f.name)
                arm_n = 'sizeof(%s) / sizeof(std::uint32_t)' % arm_ptr
            w('    {"%s", XdrKind::%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s},' % (
                f.name, kind_name, offset, size, aux_off, aux_size, elem_kind, elem_size, rec,
                'true' if f.secret else 'false', disc, arm_ptr, arm_n))
        w('};')
        w('')
    w('} // namespace')
    w('')
    for name in names_of(order, 'record'):
        r = records[name]
        uv = ('unionValues_%s, sizeof(unionValues_%s) / sizeof(std::uint32_t)' % (name, name)) if r.union() else 'nullptr, 0'
        w('const XdrRecordInfo info_%s = {"%s", typeName_%s, sizeof(%s), fields_%s, sizeof(fields_%s) / sizeof(XdrFieldInfo), visitAny<%s>, %s, writeAny<%s>, readAny<%s>, copyAny<%s>};'
          % (name, name, name, name, name, name, name, uv, name, name, name))
    w('')
    w('namespace {')
    w('const XdrRecordInfo* const catalogue[] = {')
    for name in names_of(order, 'record'):
        w('    &info_%s,' % name)
    w('};')
    w('} // namespace')
    w('')
    w('const XdrRecordInfo* xdrRecordInfo(const char* name)')
    w('{')
    w('    for (const XdrRecordInfo* info : catalogue)')
    w('        if (std::strcmp(info->name, name) == 0)')
    w('            return info;')
    w('    return nullptr;')
    w('}')
    w('')
    w('const XdrRecordInfo* const* xdrCatalogue(std::size_t* count)')
    w('{')
    w('    *count = sizeof(catalogue) / sizeof(catalogue[0]);')
    w('    return catalogue;')
    w('}')
    w('')
    w('const char* xdrEnumConstantName(const char* enumName, std::uint32_t value)')
    w('{')
    for name in names_of(order, 'enum'):
        w('    if (std::strcmp(enumName, "%s") == 0) {' % name)
        w('        switch (value) {')
        seen = set()
        for const, value, _ in enums[name].values:
            if value in seen:
                continue
            seen.add(value)
            w('        case 0x%Xu: return "%s";' % (value, const))
        w('        default: return nullptr;')
        w('        }')
        w('    }')
    w('    return nullptr;')
    w('}')
    w('')
    w('} // namespace kiv')
    return '\n'.join(out) + '\n'


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    table, outdir = argv[1], argv[2]
    try:
        enums, records, order = parse(table)
        files = {
            'kiv_records.h': emit_c_header(enums, records, order),
            'kiv_internal_records.h': emit_internal_header(records, order),
            'KivRecordsXdr.h': emit_traits_header(enums, records, order),
            'KivRecordsXdr.cpp': emit_traits_source(enums, records, order),
        }
    except TableError as e:
        sys.stderr.write('%s: %s\n' % (table, e))
        return 1
    os.makedirs(outdir, exist_ok=True)
    for name, text in files.items():
        write_if_changed(os.path.join(outdir, name), text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
