"""mirelkast-export DATASET [OUT] [options]

The crops of a whole dataset, with every picture going through the module's
own `cut` in a pool of worker processes. The program imports this package
from the copy compiled into it and calls main.main() with its own path; a
worker is the same program started with WORKER_FLAG, fed pictures over its
standard input and answering over its standard output.

One file per concern:
  rules     what the export does that the program cannot ask the module for
  wire      the pickled messages between the program and its workers; the framed plain
            data of the record and the journals
  picture   one picture through `cut`, under observation, and its record
  pool      the worker processes
  cluster   the workers of a Dask cluster, in place of the pool (--scheduler)
  progress  the lines in listing order, the progress bar and the summary
  report    the page OUT/report.html, made from the manifest's rows
  thumbnailer  the process that makes the page's thumbnails beside the export
  stop      why and how far the export stops early, and its end by a signal
  manifest  the CSV file of every box (--manifest)
  record    the record of finished pictures in the output root (--resume)
  main      the command line and the export's flow

Written for Python 2.7 and 3 alike.
"""

# The release number, in this one place: setup.py reads it from here, the
# program shows it (--version), and a cluster's workers must carry the same.
__version__ = '0.1.0'

PROGRAM = 'mirelkast-export'
WORKER_FLAG = '--worker'
# The same program as the process that makes the report's thumbnails.
THUMBNAILER_FLAG = '--thumbnailer'
# The report page's file name in the output root (--report).
REPORT_NAME = 'report.html'
# How the program and a worker end when interrupted.
INTERRUPTED_STATUS = 130
