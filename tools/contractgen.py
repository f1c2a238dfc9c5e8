#!/usr/bin/env python3
"""Service contract generator.

Reads tools/service_contract.txt (function IDs, event rows, result codes), checks it against the
record catalogue and writes into the build tree:

  kiv_results.h           the result codes (C99, installed beside kiv_records.h)
  kiv/ResultTexts.h       the result codes' names and texts (kiv_get_strerror, kiv_strerror)
  kiv/FunctionIds.h       kiv::fid::<Name> (client dispatcher), kiv::fid::{service,protocol,management}
  kiv/<Interface>.h       the service interfaces shared by the client stubs and the daemon
  kiv/ServiceRegistration.h   one helper per registering implementation and dispatcher
  kiv/EventTable.h        the payload of each event row: subscription rule and notification arm
  ClientStubs.cpp         the client library's stubs and the stub factory's creation operations

Usage: contractgen.py <contract table> <record catalogue> <output directory>
Fails (exit 1, nothing written) on a table error: an unknown record, a duplicate ID on a
dispatcher, an unknown event code or notification arm.
"""

import os
import re
import sys

sys.dont_write_bytecode = True  # nothing of ours lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xdrgen  # noqa: E402  (the record catalogue's reader)

DISPATCHERS = ('client', 'service', 'protocol', 'management')
ACCESS = ('api', 'internal')
SHAPES = ('call', 'async', 'broadcast')
PRIMITIVES = {
    'u32': 'uint32_t',
    'u64': 'uint64_t',
    'bool': 'bool',
    'utf8': 'unsigned char*',
    'netaddr': 'kiv_netaddr_t',
}


class TableError(Exception):
    pass


class Row:
    def __init__(self, service, fid, dispatcher, access, shape, op, inp, out, opts, comment, line):
        self.service = service
        self.fid = fid
        self.dispatcher = dispatcher
        self.access = access
        self.shape = shape
        self.op = op
        self.inp = inp
        self.out = out
        self.opts = opts
        self.comment = comment
        self.line = line

    @property
    def name(self):
        if 'name' in self.opts:
            return self.opts['name']
        op = self.op
        prefix = self.service.name.lower()
        if op.lower().startswith(prefix) and len(op) > len(prefix):
            op = op[len(prefix):]
        return self.service.name + op[0].upper() + op[1:]

    def registrants(self):
        """(implementation, operation) pairs that register this row."""
        by = self.opts.get('by')
        if by is None:
            return [(self.service.name, self.op)]
        if by == '-':
            return []
        result = []
        for item in by.split(','):
            impl, _, op = item.partition(':')
            result.append((impl, op or self.op))
        return result


class Service:
    def __init__(self, name, opts, comment):
        self.name = name
        self.interface = opts.get('interface')
        self.stub = opts.get('stub')
        self.create = opts.get('create')
        self.comment = comment
        self.tuples = []  # (name, [types], comment)
        self.rows = []

    def api_rows(self):
        return [r for r in self.rows if r.access == 'api']


class Event:
    def __init__(self, arm, code, rule, comment, line):
        self.arm = arm
        self.code = code
        self.rule = rule
        self.comment = comment
        self.line = line


def split_comment(text):
    if ' -- ' in text:
        body, comment = text.split(' -- ', 1)
        return body, comment.strip()
    return text, ''


def parse_opts(words, lineno):
    opts = {}
    for w in words:
        if '=' not in w:
            raise TableError('line %d: option without "=": %s' % (lineno, w))
        k, v = w.split('=', 1)
        opts[k] = v
    return opts


def parse_contract(path):
    services, events, results, planned = [], [], [], []
    current = None
    with open(path, encoding='utf-8') as f:
        for lineno, raw in enumerate(f, 1):
            text = raw.rstrip('\n')
            if not text.strip() or text.lstrip().startswith('#'):
                continue
            body, comment = split_comment(text)
            words = body.split()
            head = words[0]
            if head == 'service':
                if current:
                    raise TableError('line %d: service inside service %s' % (lineno, current.name))
                current = Service(words[1], parse_opts(words[2:], lineno), comment)
                services.append(current)
            elif head == 'end':
                if not current:
                    raise TableError('line %d: "end" without a service' % lineno)
                current = None
            elif head == 'tuple':
                if not current:
                    raise TableError('line %d: tuple outside a service' % lineno)
                current.tuples.append((words[1], words[2:], comment))
            elif re.fullmatch(r'0x[0-9A-F]{4}', head):
                if not current:
                    raise TableError('line %d: function row outside a service' % lineno)
                if len(words) < 7:
                    raise TableError('line %d: a function row needs seven columns' % lineno)
                _, disp, access, shape, op, inp, out = words[:7]
                if disp not in DISPATCHERS or access not in ACCESS or shape not in SHAPES:
                    raise TableError('line %d: unknown dispatcher, access or shape' % lineno)
                row = Row(current, int(head, 16), disp, access, shape, op, inp, out,
                          parse_opts(words[7:], lineno), comment, lineno)
                current.rows.append(row)
            elif head == 'event':
                if len(words) != 4 or words[3] not in ('mask', 'equal'):
                    raise TableError('line %d: event <arm> <code> mask|equal' % lineno)
                events.append(Event(words[1], words[2], words[3], comment, lineno))
            elif head == 'planned':
                planned.extend(words[1:])
            elif head == 'result':
                m = re.fullmatch(r'result\s+(\w+)\s+(-?\d+)\s+"([^"]*)"\s*', body)
                if not m:
                    raise TableError('line %d: result <CONSTANT> <value> "<text>"' % lineno)
                results.append((m.group(1), int(m.group(2)), m.group(3)))
            else:
                raise TableError('line %d: unknown line: %s' % (lineno, head))
    if current:
        raise TableError('service %s has no "end"' % current.name)
    return services, events, results, planned


class Catalogue:
    """What the contract needs of the record catalogue: record and enumeration names, the event
    codes and the arms of the event notification."""

    def __init__(self, path):
        # The record generator's own reader, so the catalogue's syntax is read in one place.
        enums, records, _ = xdrgen.parse(path)
        self.records = set(records)
        self.enums = set(enums)
        self.event_codes = {name: value for name, value, _ in enums['kiv_event'].values}
        self.arms = {}  # arm field -> (payload type text, [codes])
        for values, f in records['kiv_event_notification'].union().arms:
            if f is not None:
                self.arms[f.name] = (type_text(f.type), list(values))

    def has(self, name):
        return name in self.records or name in self.enums


def type_text(t):
    """A parsed catalogue type written back as the table spells it (opt(kiv_nghbr), u64)."""
    if t.kind in ('list', 'opt'):
        return '%s(%s)' % (t.kind, type_text(t.arg))
    if t.kind == 'enum':
        return 'enum(%s)' % t.arg
    return t.arg if t.kind in ('prim', 'record') else t.kind


def catalogue_name(token):
    """The catalogue name a type token refers to, or None for primitives and natives."""
    if token in PRIMITIVES or token == 'none' or token.startswith('native('):
        return None
    return token[:-2] if token.endswith('_t') else token


def check(services, events, results, planned, cat):
    errors = []
    for name in planned:
        if cat.has(name):
            errors.append('planned record %s is in the catalogue now: drop it from "planned"' % name)

    def check_type(token, service, where):
        if token in ('none',) or token in PRIMITIVES:
            return
        if token.startswith('native('):
            if not token.endswith(')'):
                errors.append('%s: bad native type %s' % (where, token))
            return
        if any(t[0] == token for t in service.tuples):
            return
        name = catalogue_name(token)
        if not cat.has(name) and name not in planned:
            errors.append('%s: %s is not in the record catalogue' % (where, token))

    seen = {}
    names = {}
    for s in services:
        if s.interface and not (s.stub and s.create):
            errors.append('service %s: an interface needs stub= and create=' % s.name)
        for tname, types, _ in s.tuples:
            for t in types:
                check_type(t, s, 'tuple %s' % tname)
        for r in s.rows:
            where = 'line %d' % r.line
            check_type(r.inp, s, where)
            check_type(r.out, s, where)
            key = (r.dispatcher, r.fid)
            if key in seen:
                errors.append('%s: 0x%04X on the %s dispatcher is taken by line %d'
                              % (where, r.fid, r.dispatcher, seen[key]))
            seen[key] = r.line
            nkey = (r.dispatcher, r.name)
            if nkey in names:
                errors.append('%s: constant %s also names line %d' % (where, r.name, names[nkey]))
            names[nkey] = r.line
            if r.access == 'api':
                if r.dispatcher != 'client' or not s.interface:
                    errors.append('%s: client-visible rows belong to a service interface' % where)
                if r.shape == 'broadcast':
                    errors.append('%s: a stub operation is a call or an async call' % where)
                if r.shape == 'async' and (r.inp == 'none' or r.out != 'none'):
                    errors.append('%s: an async call has an input and no output' % where)
            elif r.shape == 'async':
                errors.append('%s: only stubs call asynchronously' % where)
    arms_seen = set()
    for e in events:
        where = 'line %d' % e.line
        if e.arm not in cat.arms:
            errors.append('%s: %s is no arm of kiv_event_notification' % (where, e.arm))
            continue
        if e.arm in arms_seen:
            errors.append('%s: arm %s listed twice' % (where, e.arm))
        arms_seen.add(e.arm)
        if e.code not in cat.event_codes:
            errors.append('%s: unknown event code %s' % (where, e.code))
            continue
        code = cat.event_codes[e.code]
        arm_codes = cat.arms[e.arm][1]
        covered = 0
        for c in arm_codes:
            covered |= c
        if (code & covered) != code:
            errors.append('%s: %s is not carried by arm %s' % (where, e.code, e.arm))
    for arm, (ptype, _) in cat.arms.items():
        if arm not in arms_seen:
            errors.append('event arm %s (%s) has no event row' % (arm, ptype))
    values = set()
    for name, value, _ in results:
        if value in values:
            errors.append('result %s: value %d twice' % (name, value))
        values.add(value)
    if errors:
        raise TableError('\n'.join(errors))


def cxx_type(token):
    if token in PRIMITIVES:
        return PRIMITIVES[token]
    if token.startswith('native('):
        return token[len('native('):-1]
    return token


def arm_type(text):
    """C++ type of an event arm's payload: opt(kiv_nghbr) -> kiv_nghbr_t, opt(u64) -> uint64_t."""
    m = re.fullmatch(r'opt\((\w+)\)', text)
    inner = m.group(1) if m else text
    return PRIMITIVES.get(inner, inner + '_t')


def hex_id(fid):
    return '0x%04X' % fid


def param_decl(token, is_input):
    t = cxx_type(token)
    if is_input:
        if t.endswith('*'):
            return t + ' const&'
        return 'const ' + t + '&'
    return t + '&'


def signature(row, session_name='session'):
    """The operation's declaration; the stubs leave the session unnamed."""
    params = [('ClientSessionInfo& ' + session_name).rstrip()]
    if row.inp != 'none':
        params.append(param_decl(row.inp, True) + ' in')
    if row.out != 'none':
        params.append(param_decl(row.out, False) + ' out')
    return 'int %s(%s)' % (row.op, ', '.join(params))


HEADER = '// Generated by tools/contractgen.py from tools/service_contract.txt; do not edit.\n'


def emit_results(results):
    out = ['/* Generated by tools/contractgen.py from tools/service_contract.txt; do not edit. */',
           '#ifndef KIV_RESULTS_H', '#define KIV_RESULTS_H', '', '#include <stdint.h>', '',
           '/* Result of every call: 0 success, 1 no more results, negative values are errors. */',
           '#ifndef KIV_ERR_T_DEFINED', '#define KIV_ERR_T_DEFINED', 'typedef int32_t kiv_err_t;',
           '#endif', '', 'enum {']
    for i, (name, value, _) in enumerate(results):
        out.append('    %s = %d%s' % (name, value, ',' if i + 1 < len(results) else ''))
    out += ['};', '', '#endif', '']
    return '\n'.join(out)


def emit_result_texts(results):
    out = [HEADER + '#pragma once', '', 'namespace kiv {', '',
           'struct ResultText {', '    int code;', '    const char* name;', '    const char* text;', '};', '',
           'inline constexpr ResultText resultTexts[] = {']
    for name, value, text in results:
        out.append('    {%d, "%s", "%s"},' % (value, name, text))
    out += ['};', '', '} // namespace kiv', '']
    return '\n'.join(out)


def emit_function_ids(services):
    out = [HEADER + '#pragma once', '', '#include <cstdint>', '',
           '// Function IDs by dispatcher: kiv::fid for the client dispatcher, kiv::fid::service and',
           '// kiv::fid::protocol for the protocol manager\'s two, kiv::fid::management for the',
           '// management endpoint\'s. The same number means other operations on other dispatchers.',
           'namespace kiv::fid {', '']
    for disp in DISPATCHERS:
        rows = [r for s in services for r in s.rows if r.dispatcher == disp]
        if disp != 'client':
            out.append('namespace %s {' % disp)
        for r in sorted(rows, key=lambda r: r.fid):
            what = '%s %s::%s' % ('client-visible' if r.access == 'api' else 'internal', r.service.name, r.op)
            if r.shape != 'call':
                what += ' (%s)' % r.shape
            out.append('inline constexpr uint16_t %s = %s; // %s' % (r.name, hex_id(r.fid), what))
        if disp != 'client':
            out.append('} // namespace %s' % disp)
        out.append('')
    internal = sorted({r.fid for s in services for r in s.rows if r.dispatcher == 'client' and r.access == 'internal'})
    out += ['// Client-dispatcher functions that only the daemon calls: their records do not travel, so a',
            '// connection may not call them.',
            'constexpr bool isInternalClientFunction(uint16_t id)', '{']
    out.append('    return %s;' % (' || '.join('id == %s' % hex_id(f) for f in internal) or 'false'))
    out += ['}', '', '} // namespace kiv::fid', '']
    return '\n'.join(out)


def uses_tuples(service):
    return bool(service.tuples)


def emit_interface(s):
    out = [HEADER + '#pragma once', '']
    if uses_tuples(s):
        out.append('#include "xdr/Tuple.h"')
    out += ['#include "kiv.h"', '', '#include <cstdint>', '', 'namespace kiv {', '', 'class ClientSessionInfo;', '']
    if s.comment:
        out.append('// ' + s.comment)
    out += ['class %s {' % s.interface, 'public:']
    for name, types, comment in s.tuples:
        if comment:
            out.append('    // ' + comment)
        out.append('    using %s = Tuple<%s>;' % (name, ', '.join(cxx_type(t) for t in types)))
    if s.tuples:
        out.append('')
    out.append('    virtual ~%s() = default;' % s.interface)
    for r in s.api_rows():
        if r.comment:
            out.append('    // ' + r.comment)
        out.append('    virtual %s = 0; // %s' % (signature(r), hex_id(r.fid)))
    out += ['};', '', '} // namespace kiv', '']
    return '\n'.join(out)


def stub_call(r):
    fid = 'fid::' + r.name
    if r.shape == 'async':
        return 'callAsync(%s, in)' % fid
    if r.inp != 'none' and r.out != 'none':
        return 'callInOut(%s, in, out)' % fid
    if r.inp != 'none':
        if 'timeout' in r.opts:
            return 'callIn(%s, in, %s /* ms */)' % (fid, r.opts['timeout'])
        return 'callIn(%s, in)' % fid
    if r.out != 'none':
        return 'callOut(%s, out)' % fid
    return 'callNone(%s)' % fid


def emit_client_stubs(services):
    iface = [s for s in services if s.interface]
    out = [HEADER + '// The client library\'s stubs: every operation is one remote call under its function ID;',
           '// the stubs hold no state.', '', '#include "InterfaceFactory.h"', '', '#include "StubCall.h"',
           '#include "kiv/FunctionIds.h"']
    for s in iface:
        out.append('#include "kiv/%s.h"' % s.interface)
    out += ['', 'namespace kiv {', '', 'using stub::callAsync;', 'using stub::callIn;', 'using stub::callInOut;',
            'using stub::callNone;', 'using stub::callOut;', '', 'namespace {']
    for s in iface:
        out += ['', 'class %s : public %s {' % (s.stub, s.interface), 'public:']
        for r in s.api_rows():
            if 'timeout' in r.opts and r.comment:
                out.append('    // ' + r.comment)
            out.append('    %s override { return %s; }' % (signature(r, ''), stub_call(r)))
        out.append('};')
    out += ['', '} // namespace', '', 'InterfaceFactory::~InterfaceFactory() = default;', '',
            'InterfaceFactoryImpl InterfaceFactoryImpl::instance;', '']
    for s in iface:
        out.append('%s* InterfaceFactoryImpl::%s() { return new %s; }' % (s.interface, s.create, s.stub))
    out += ['', '} // namespace kiv', '']
    return '\n'.join(out)


def emit_registration(services):
    # implementation -> dispatcher -> [rows with the operation it registers]
    impls = {}
    order = []
    for s in services:
        for r in s.rows:
            for impl, op in r.registrants():
                if impl not in impls:
                    impls[impl] = {}
                    order.append(impl)
                impls[impl].setdefault(r.dispatcher, []).append((r, op))
    out = [HEADER + '#pragma once', '', '#include "kiv/FunctionIds.h"', '',
           '// Registration helpers: each adds an implementation\'s functions of one dispatcher to a',
           '// function holder (its add(id, object, member) builds the wrapper), in table order.',
           '// Rows the table registers only under a condition come last, each behind its flag.',
           'namespace kiv::contract {']
    for impl in order:
        for disp in DISPATCHERS:
            entries = impls[impl].get(disp)
            if not entries:
                continue
            conds = []
            for r, _ in entries:
                c = r.opts.get('when')
                if c and c not in conds:
                    conds.append(c)
            params = ['Holder& holder', 'Impl* impl'] + ['bool %s' % c for c in conds]
            ns = '' if disp == 'client' else disp + '::'
            out += ['', 'template <class Holder, class Impl>',
                    'void register%s%sFunctions(%s)' % (impl, disp.capitalize(), ', '.join(params)), '{']
            for r, op in entries:
                if not r.opts.get('when'):
                    out.append('    holder.add(fid::%s%s, impl, &Impl::%s);' % (ns, r.name, op))
            for c in conds:
                out.append('    if (%s) {' % c)
                for r, op in entries:
                    if r.opts.get('when') == c:
                        out.append('        holder.add(fid::%s%s, impl, &Impl::%s);' % (ns, r.name, op))
                out.append('    }')
            out.append('}')
    out += ['', '} // namespace kiv::contract', '']
    return '\n'.join(out)


def emit_event_table(events, cat):
    out = [HEADER + '#pragma once', '', '#include "kiv.h"', '', '#include <cstdint>', '',
           'namespace kiv {', '',
           '// One row per payload type of the event notification: the code clients subscribe with, which',
           '// codes may be subscribed with that payload, and the notification arm that carries it.',
           'template <class T>', 'struct EventRow;']
    for e in events:
        ptype = arm_type(cat.arms[e.arm][0])
        test = '(c & code) == c' if e.rule == 'mask' else 'c == code'
        out += ['']
        if e.comment:
            out.append('// ' + e.comment[0].upper() + e.comment[1:] + '.')
        out += ['template <>', 'struct EventRow<%s> {' % ptype,
                '    static constexpr uint32_t code = %s; // 0x%08X' % (e.code, cat.event_codes[e.code]),
                '    static bool valid(uint32_t c) { return %s; }' % test,
                '    static const %s* payload(const kiv_event_notification& n) { return n.u.%s; }' % (ptype, e.arm),
                '    static void setPayload(kiv_event_notification& n, const %s& p) { n.u.%s = const_cast<%s*>(&p); }'
                % (ptype, e.arm, ptype),
                '};']
    out += ['', '// Calls visit with a null pointer of the first row\'s payload type that takes the code, in',
            '// table order; false when no row does.', 'template <class Visit>',
            'bool visitEventRow(uint32_t code, Visit&& visit)', '{']
    for e in events:
        ptype = arm_type(cat.arms[e.arm][0])
        out += ['    if (EventRow<%s>::valid(code)) {' % ptype,
                '        visit(static_cast<%s*>(nullptr));' % ptype, '        return true;', '    }']
    out += ['    return false;', '}', '', '} // namespace kiv', '']
    return '\n'.join(out)


def outputs(services, events, results, cat):
    files = {
        'kiv_results.h': emit_results(results),
        'kiv/ResultTexts.h': emit_result_texts(results),
        'kiv/FunctionIds.h': emit_function_ids(services),
        'kiv/ServiceRegistration.h': emit_registration(services),
        'kiv/EventTable.h': emit_event_table(events, cat),
        'ClientStubs.cpp': emit_client_stubs(services),
    }
    for s in services:
        if s.interface:
            files['kiv/%s.h' % s.interface] = emit_interface(s)
    return files


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        services, events, results, planned = parse_contract(argv[1])
        cat = Catalogue(argv[2])
        check(services, events, results, planned, cat)
    except TableError as e:
        sys.stderr.write('%s: %s\n' % (argv[1], e))
        return 1
    for name, text in sorted(outputs(services, events, results, cat).items()):
        xdrgen.write_if_changed(os.path.join(argv[3], name), text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
