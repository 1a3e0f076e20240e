"""mirelkast-export DATASET [OUT] [options]

The crops of a whole dataset, with every picture going through the module's
own `cut` in a pool of worker processes. The program imports this package
from the copy compiled into it and calls main.main() with its own path; a
worker is the same program started with WORKER_FLAG, fed pictures over its
standard input and answering over its standard output.

One file per concern (docs/internals.md tells how they work together):
  main      the command line and the export's flow
  options   the options beyond the exact rules, built on cut's host services
  rules     what the export does that the program cannot ask the module for
  compat    the one place that asks which Python, and the shared text helpers
  files     every file the program writes (written whole, or through)
  picture   one picture through `cut`, under observation, and its record
  region_codec  the default codec handed to `cut`: the boxes' region decoded and
            the crops encoded with libjpeg-turbo (--codec libjpeg), OpenCV's output
  pool      the worker processes
  cluster   the workers of a Dask cluster, in place of the pool (--scheduler)
  wire      the pickled messages between the program and its workers; the framed
            plain data of the record and the journals
  stop      why and how far the export stops early, and its end by a signal
  progress  the console: the lines in listing order, the progress bar, the summary
  counts    the figures of the summary and of the page, counted once
  record    the record of finished pictures in the output root (--resume)
  manifest  the CSV file of every box (--manifest)
  report    the page OUT/report.html (--report): report_data its rows,
            report_views the pictures' context views the workers make,
            report_templates its style, script and escaping
  check     the dataset check (--check): check_picture one picture,
            check_findings its findings and plans, check_codec the codec
            probe, check_header a picture's header, check_pool its workers
  audit     the audit of the crops (--audit, Python 3): audit_model the image
            models, run by OpenCV's dnn from the ONNX graphs audit_onnx
            writes, audit_find the neighbours and the findings,
            audit_store the embeddings kept in OUT, audit_hook where the
            writer hands each crop to it

Written for Python 2.7 and 3 alike (the audit runs under Python 3 only).
"""

# The release number, in this one place: setup.py reads it from here, the
# program shows it (--version), and a cluster's workers must carry the same.
__version__ = '0.1.0'

PROGRAM = 'mirelkast-export'
WORKER_FLAG = '--worker'
# The report page's file name in the output root (--report).
REPORT_NAME = 'report.html'
# How the program and a worker end when interrupted.
INTERRUPTED_STATUS = 130
