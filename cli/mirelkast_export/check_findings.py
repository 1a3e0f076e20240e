"""What the dataset check says: a Finding per problem with its severity,
and the predicted outcome of every picture (PicturePlan) and box (BoxPlan).

Written for Python 2.7 and 3 alike.
"""
from mirelkast_export import compat


# What a finding means for the export, worst first. The first three make the
# check's exit status 1.
STOPS = 'stops'        # an error ends the picture; the serial program stops there
LOSES = 'loses'        # crops the annotation asks for are not written
DAMAGES = 'damages'    # crops are written, but not of what the box shows
NOTE = 'note'          # worth knowing; the crops are as the annotation says
SEVERITIES = (STOPS, LOSES, DAMAGES, NOTE)
SEVERITY_TEXT = {
    STOPS: 'ends the picture with an error (the serial program stops there)',
    LOSES: 'crops not written',
    DAMAGES: 'crops written wrong',
    NOTE: 'note',
}


class Finding(object):
    """One problem: its kind, the picture's entry name in JPEGImages (an
    annotation's file name for an annotation without picture, None for one
    about the whole dataset), the box number (None for the whole picture),
    what was found and what the export does about it, and its severity."""

    __slots__ = ('kind', 'picture', 'box', 'detail', 'severity')

    def __init__(self, kind, picture, box, detail, severity):
        self.kind, self.picture, self.box, self.detail, self.severity = kind, picture, box, detail, severity

    def as_dict(self):
        return {'kind': self.kind, 'picture': compat.text(self.picture), 'box': self.box,
                'detail': compat.text(self.detail), 'severity': self.severity}

    def __repr__(self):
        return 'Finding(%r, %r, %r, %r, %r)' % (self.kind, self.picture, self.box, self.detail, self.severity)


# The predicted outcome of one box.
WRITTEN = 'written'          # a crop of rows x cols is written
REFUSED = 'refused'          # the label is refused as a path: no file
GIVEN_UP = 'given-up'        # every write attempt fails: no file
SKIPPED = 'skipped'          # its crop would be empty, and --skip-bad-boxes passes it over
ENDS = 'ends'                # this box's error ends the picture
NOT_REACHED = 'not-reached'  # an earlier error ended the picture, or it was not loaded

# The predicted outcome of one picture.
NO_ANNOTATION = 'no-annotation'  # "xml not found: ..."
NOT_LOADED = 'not-loaded'        # "fail to load jpg: ..."
FAILED = 'failed'                # an error ended `cut`
DONE = 'done'
UNKNOWN = 'unknown'              # only decoding can tell whether it loads


class BoxPlan(object):
    """What the export does to one box: outcome, crop size (None when only
    decoding can tell), the label as read, and the crop's file name."""

    __slots__ = ('box', 'outcome', 'rows', 'cols', 'label', 'crop')

    def __init__(self, box, outcome, rows=None, cols=None, label=None, crop=None):
        self.box, self.outcome, self.rows, self.cols, self.label, self.crop = box, outcome, rows, cols, label, crop

    def __repr__(self):
        return 'BoxPlan(%r, %r, %r, %r)' % (self.box, self.outcome, self.rows, self.cols)


class PicturePlan(object):
    """One picture's predicted outcome, its boxes' and its findings."""

    __slots__ = ('entry', 'name', 'status', 'boxes', 'findings')

    def __init__(self, entry, name):
        self.entry, self.name = entry, name
        self.status = DONE
        self.boxes = []
        self.findings = []

    def add(self, kind, box, detail, severity):
        self.findings.append(Finding(kind, self.entry, box, detail, severity))
