"""The reliability suite's own footing: its watched children cap their
address space once the module is warm, and what the libraries map of their
own accord must not take the room the cases are given."""
import os
import subprocess
import sys

import mirelkast

RELIABILITY = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, 'reliability')
sys.path.insert(0, RELIABILITY)
import suite  # noqa: E402

# A child as the suite starts one, capped before anything is imported: the
# busiest machine's case, where every thread a library starts at import
# first runs after the cap (numpy's and cv2's BLAS pools each map about
# 128 MB a thread then). It cuts one picture within the room the annotation
# worker gives its cases.
CAPPED_CUT = '''
import os, sys
sys.path[:0] = sys.argv[1:3]
import suite
suite.limit_address_space(768 << 20)
import mirelkast
voc = os.path.join(sys.argv[3], 'voc')
suite.make_dataset(voc, {'img': (suite.picture_bytes(), suite.plain_annotation(suite.THREE_BOXES))})
print(mirelkast.cut(voc, 'img', os.path.join(sys.argv[3], 'out')))
'''


def test_a_capped_child_keeps_the_room_of_its_cases(tmp_root):
    child = subprocess.Popen(
        [sys.executable, '-c', CAPPED_CUT, RELIABILITY, os.path.dirname(os.path.abspath(mirelkast.__file__)),
         tmp_root], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=suite.child_env())
    out, err = child.communicate()
    assert (child.returncode, out.strip()) == (0, str(len(suite.THREE_BOXES)).encode('ascii')), err[-1500:]


def test_the_cap_is_refused_while_another_thread_lives():
    """A thread alive at the cap may map its memory only later; the worker
    says so at once instead of failing at some case."""
    code = ('import sys, threading, time; sys.path.insert(0, sys.argv[1]); import suite\n'
            't = threading.Thread(target=time.sleep, args=(60,)); t.daemon = True; t.start()\n'
            'try:\n    suite.limit_address_space(1 << 30)\n'
            'except RuntimeError as e:\n    print(e); sys.exit(3)\n')
    child = subprocess.Popen([sys.executable, '-c', code, RELIABILITY], stdout=subprocess.PIPE,
                             env=suite.child_env())
    out = child.communicate()[0]
    assert child.returncode == 3 and b'2 threads before the address space is capped' in out
