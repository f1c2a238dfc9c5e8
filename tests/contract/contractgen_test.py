#!/usr/bin/env python3
"""Checks of tools/contractgen.py: the real table passes and generates the same files twice;
broken tables fail with a message naming the fault and write nothing."""

import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..', 'tools')
GENERATOR = os.path.join(TOOLS, 'contractgen.py')
TABLE = os.path.join(TOOLS, 'service_contract.txt')
CATALOGUE = os.path.join(TOOLS, 'xdr_catalogue.txt')

# A small catalogue: two records, the event enumeration and the notification's arms.
MINI_CATALOGUE = """
record kiv_version
  major u8
end
record kiv_nghbr
  name utf8
end
enum kiv_event
  KIV_EVENT_NGHBR_ARRIVED 0x640001
  KIV_EVENT_NGHBR_ALL     0x640007
  KIV_EVENT_FLOW_DESTROYED 0x2BC0001
end
record kiv_event_notification
  event enum(kiv_event)
  union event member=u
    0x640001,0x640002,0x640004 nghbr opt(kiv_nghbr)
    0x2BC0001 handle opt(u64)
  end
end
"""

GOOD = """
planned kiv_psb_future
service Tech interface=TechInterface stub=TechStub create=createTech
  0x0301 client api call getVersion none kiv_version_t
  0x0302 client api call checkVersion kiv_version none
  0x0301 service internal broadcast future kiv_psb_future none name=Future
end
event nghbr  KIV_EVENT_NGHBR_ALL mask
event handle KIV_EVENT_FLOW_DESTROYED equal
result KIV_OK 0 "Success"
"""


def run(table_text=None, catalogue_text=None, table=TABLE, catalogue=CATALOGUE):
    with tempfile.TemporaryDirectory() as tmp:
        if table_text is not None:
            table = os.path.join(tmp, 'contract.txt')
            with open(table, 'w') as f:
                f.write(table_text)
        if catalogue_text is not None:
            catalogue = os.path.join(tmp, 'catalogue.txt')
            with open(catalogue, 'w') as f:
                f.write(catalogue_text)
        out = os.path.join(tmp, 'out')
        proc = subprocess.run([sys.executable, GENERATOR, table, catalogue, out],
                              capture_output=True, text=True)
        files = {}
        for root, _, names in os.walk(out):
            for name in names:
                path = os.path.join(root, name)
                with open(path) as f:
                    files[os.path.relpath(path, out)] = f.read()
        return proc.returncode, proc.stderr, files


class ContractTable(unittest.TestCase):
    def test_real_table_generates_the_same_files_twice(self):
        rc1, err1, files1 = run()
        rc2, _, files2 = run()
        self.assertEqual(rc1, 0, err1)
        self.assertEqual(rc2, 0)
        self.assertEqual(files1, files2)
        self.assertIn('kiv/SessionInterface.h', files1)
        self.assertIn('inline constexpr uint16_t SessionCreate = 0x0401;', files1['kiv/FunctionIds.h'])

    def test_small_table_passes(self):
        rc, err, files = run(GOOD, MINI_CATALOGUE)
        self.assertEqual(rc, 0, err)
        # The same number on two dispatchers names two operations.
        ids = files['kiv/FunctionIds.h']
        self.assertIn('TechGetVersion = 0x0301', ids)
        self.assertIn('Future = 0x0301', ids)

    def assertRefused(self, table, message, catalogue=MINI_CATALOGUE):
        rc, err, files = run(table, catalogue)
        self.assertEqual(rc, 1)
        self.assertIn(message, err)
        self.assertEqual(files, {})

    def test_refusals(self):
        cases = [
            ('duplicate ID on one dispatcher',
             GOOD.replace('0x0302 client', '0x0301 client'), '0x0301 on the client dispatcher is taken'),
            ('unknown record', GOOD.replace('kiv_version none', 'kiv_versoin none'),
             'kiv_versoin is not in the record catalogue'),
            ('planned record already in the catalogue', GOOD.replace('planned kiv_psb_future', 'planned kiv_psb_future kiv_nghbr'),
             'planned record kiv_nghbr is in the catalogue now'),
            ('event code its arm does not carry',
             GOOD.replace('event handle KIV_EVENT_FLOW_DESTROYED', 'event handle KIV_EVENT_NGHBR_ARRIVED'),
             'KIV_EVENT_NGHBR_ARRIVED is not carried by arm handle'),
            ('arm without event row', GOOD.replace('event handle KIV_EVENT_FLOW_DESTROYED equal\n', ''),
             'event arm handle (opt(u64)) has no event row'),
            ('async call with an output',
             GOOD.replace('0x0302 client api call checkVersion kiv_version none',
                          '0x0302 client api async checkVersion kiv_version kiv_version'),
             'an async call has an input and no output'),
            ('two results with one value', GOOD + 'result KIV_ERR_FAILED 0 "General failure"\n',
             'value 0 twice'),
        ]
        for what, table, message in cases:
            with self.subTest(what):
                self.assertRefused(table, message)


if __name__ == '__main__':
    unittest.main(verbosity=2)
