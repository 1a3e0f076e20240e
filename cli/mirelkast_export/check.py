"""mirelkast-export DATASET --check: every problem of a dataset at once,
before exporting it, without writing anything.

For every picture the check predicts what the export will do to each of its
boxes, by the rules the module's `cut` follows (the listing, the annotation,
the picture refusal, the coordinates, the slice rules, the label rules, the
codec's empty-crop error), from the annotation and the picture's header:
pixels are decoded only with `decode`. Each problem is a Finding (kind,
picture, box, detail, severity); `check_dataset` gives them with the
predicted outcome of every box, `run_check` prints them and returns the exit
status.

Written for Python 2.7 and 3 alike.
"""
import errno
import io
import os
import signal
import sys
import unicodedata

from mirelkast_export import INTERRUPTED_STATUS, PROGRAM, compat, crops, files, options, rules
from mirelkast_export.check_codec import Codec
from mirelkast_export.check_findings import (  # noqa: F401  (the names the report and its callers use)
    DAMAGES, DONE, ENDS, FAILED, GIVEN_UP, LOSES, NO_ANNOTATION, NOT_LOADED, NOT_REACHED, NOTE, REFUSED, SEVERITIES,
    SEVERITY_TEXT, SKIPPED, STOPS, UNKNOWN, WRITTEN, BoxPlan, Finding, PicturePlan)
from mirelkast_export.check_picture import PictureCheck

# Every kind, in the order the report lists them.
KINDS = (
    'annotations-folder-missing',
    'picture-without-annotation',
    'annotation-without-picture',
    'extension-passed-over',
    'pictures-share-a-name',
    'split-list',
    'split-planned',
    'crop-geometry',
    'annotation-unreadable',
    'entity-declaration',
    'picture-bomb',
    'picture-undecodable',
    'picture-truncated',
    'picture-corrupt',
    'coordinate-unconvertible',
    'coordinate-converted',
    'box-empty',
    'box-skipped',
    'box-outside',
    'label-missing',
    'label-refused',
    'label-dropped',
    'box-filtered',
    'labels-differ-by-blanks',
    'name-too-long',
    'labels-differ-by-case',
    'labels-differ-by-normalisation',
    'crop-name-collision',
    'size-mismatch',
    'exif-orientation',
    'not-jpeg',
    'jpeg-colour',
    'jpeg-precision',
    'jpeg-coding',
)


class CheckResult(object):
    """The whole check: the findings in report order, the plan of every
    picture in listing order, and the listing's size."""

    def __init__(self, findings, pictures, listed):
        self.findings, self.pictures, self.listed = findings, pictures, listed

    @property
    def boxes(self):
        return sum(len(p.boxes) for p in self.pictures)

    def harmful(self):
        return [f for f in self.findings if f.severity != NOTE]


class DatasetError(Exception):
    """The dataset cannot be checked at all (no JPEGImages folder): one line,
    exit status 2."""


# ------------------------------------------------------------ the listing rule

# Extensions of pictures that the export passes over, compared in lower case.
PICTURE_EXTENSIONS = ('.jpg', '.jpeg', '.jpe', '.jfif', '.png', '.bmp', '.gif', '.webp', '.tif', '.tiff')


# ------------------------------------------------------------ the dataset

def _name_max(path):
    try:
        return os.pathconf(path, 'PC_NAME_MAX')
    except (AttributeError, OSError, ValueError):
        return 255


def _case_insensitive(in_dir):
    """True when the dataset's file system takes JPEGImages and jpegimages
    for one folder."""
    same = getattr(os.path, 'samefile', None)
    upper, lower = os.path.join(in_dir, rules.PICTURE_FOLDER), os.path.join(in_dir, rules.PICTURE_FOLDER.lower())
    if not os.path.exists(lower):
        return False
    if same is None:
        return True
    try:
        return same(upper, lower)
    except OSError:
        return False


def _fold(name):
    """The form under which a case-insensitive, normalising file system
    takes two names as one."""
    name = unicodedata.normalize('NFC', compat.text(name))
    return name.casefold() if compat.PY3 else name.lower()



def check_dataset(in_dir, jobs=1, decode=False, chosen=None):
    """Every finding of the dataset at `in_dir`, with the plan of every
    picture, as the export with the options `chosen` (options.Options; the
    default ones when None) would treat them: a CheckResult. DatasetError
    when there is no JPEGImages folder to list; KeyboardInterrupt passes
    through (the workers are ended)."""
    images = os.path.join(in_dir, rules.PICTURE_FOLDER)
    try:
        listing = os.listdir(images)
    except EnvironmentError as error:
        other = compat.other_case(in_dir, rules.PICTURE_FOLDER) if os.path.isdir(in_dir) else None
        raise DatasetError('no picture folder %s (%s)%s' % (
            compat.text(images), compat.error_text(error), ', but there is %s: the export looks for %s exactly'
            % (compat.text(other), rules.PICTURE_FOLDER) if other else ''))
    chosen = chosen or options.DEFAULT
    pictures = rules.listed_pictures(listing, extensions=chosen.extensions)
    annotations = os.path.join(in_dir, rules.ANNOTATION_FOLDER)
    dataset_findings = []
    have_annotations = os.path.isdir(annotations)
    if not have_annotations:
        other = compat.other_case(in_dir, rules.ANNOTATION_FOLDER)
        dataset_findings.append(Finding(
            'annotations-folder-missing', None, None,
            'no folder %s%s: the export passes over every one of the %d pictures ("xml not found")' % (
                compat.text(annotations),
                ', but there is %s: the export looks for Annotations exactly' % compat.text(other) if other else '',
                len(pictures)), LOSES if pictures else NOTE))
    shared = crops.same_base_names(pictures)
    for name, entries in sorted(shared.items()):
        for entry in entries:
            dataset_findings.append(Finding(
                'pictures-share-a-name', entry, None, 'the pictures %s share the name %s, by which crops are named: '
                'the export fails both; rename one, or leave its extension out of --extensions'
                % (', '.join(compat.text(e) for e in entries), compat.text(name)), LOSES))
    pictures = [picture for picture in pictures if picture[2] not in shared]
    split_findings, pictures = _split_findings(in_dir, chosen, pictures)
    dataset_findings += split_findings
    geometry = crops.geometry_text(chosen)
    if geometry is not None:
        dataset_findings.append(Finding('crop-geometry', None, None, geometry, NOTE))
    plans = run_pictures(in_dir, pictures, jobs, decode, chosen)
    if not have_annotations:
        for plan in plans:
            plan.findings = [f for f in plan.findings if f.kind != 'picture-without-annotation']
    dataset_findings += _listing_findings(in_dir, listing, pictures, have_annotations, chosen.extensions, shared)
    dataset_findings += _label_findings(plans, _case_insensitive(in_dir))
    findings = [f for plan in plans for f in plan.findings] + dataset_findings
    findings = _grouped_passed_over(findings)
    # By kind, then by picture name (findings about the whole dataset last),
    # then by box: the picture's own finding before its boxes'.
    order = dict((kind, i) for i, kind in enumerate(KINDS))
    findings.sort(key=lambda f: (order[f.kind], f.picture is None, compat.text(f.picture) or u'', f.box or 0))
    return CheckResult(findings, plans, len(listing))


def _passed_over_text(findings, kind, head):
    """One finding of the boxes that the crops options pass over, in place
    of one per box: a count per reason, and the first few boxes of each."""
    why = {}
    for finding in findings:
        why.setdefault(finding.detail, []).append(finding)
    parts = []
    for reason, found in sorted(why.items(), key=lambda item: (-len(item[1]), item[0])):
        first = ', '.join('%s box %d' % (compat.text(f.picture), f.box) for f in found[:3])
        parts.append('%s: %d (%s%s)' % (reason, len(found), first, ', ...' if len(found) > 3 else ''))
    return Finding(kind, None, None, '%s: %s' % (head % compat.plural(len(findings), 'box', 'boxes'),
                                                 '; '.join(parts)), NOTE)


def _grouped_passed_over(findings):
    grouped = [f for f in findings if f.kind not in ('box-filtered', 'label-dropped')]
    for kind, head in (('box-filtered', 'the filters pass over %s, each keeping its number'),
                       ('label-dropped', 'the labels options drop %s, each keeping its number')):
        found = [f for f in findings if f.kind == kind]
        if found:
            grouped.append(_passed_over_text(found, kind, head))
    return grouped


def _split_findings(in_dir, chosen, pictures):
    """The findings of --split, and the pictures that go to a split."""
    if chosen.split is None:
        return [], pictures
    names = [name for _, _, name in pictures]
    splits = crops.splits_of(chosen, names)
    findings = []
    if chosen.split == crops.IMAGESETS:
        lists = crops.SplitLists(in_dir)
        for name, where in sorted(lists.twice.items()):
            same = len(set(where)) == 1
            findings.append(Finding('split-list', compat.native(name), None, 'named twice in %s.txt' % where[0]
                                    if same else 'named in %s: the export takes it into %s' % (
                                        ' and '.join('%s.txt' % w for w in where), where[0]),
                                    NOTE if same else DAMAGES))
        known = set(names)
        unknown = sorted(name for name in lists.splits if name not in known)
        if unknown:
            findings.append(Finding('split-list', None, None, '%s in the lists match no picture: %s%s' % (
                compat.plural(len(unknown), 'name'), ', '.join(compat.text(n) for n in unknown[:10]),
                ', ...' if len(unknown) > 10 else ''), NOTE))
    outside = [entry for _, entry, name in pictures if name not in splits]
    for entry in outside:
        findings.append(Finding('split-list', entry, None, 'in no split list: the export passes over it', LOSES))
    counts = {}
    for name in names:
        if name in splits:
            counts[splits[name]] = counts.get(splits[name], 0) + 1
    findings.append(Finding('split-planned', None, None, 'pictures per split: %s; crops go to OUT/<split>/<label>/'
                            % ', '.join('%s %d' % item for item in sorted(counts.items())), NOTE))
    return findings, [picture for picture in pictures if picture[2] in splits]


def _listing_findings(in_dir, listing, pictures, have_annotations, extensions=(rules.PICTURE_EXTENSION,),
                      shared=()):
    findings = []
    bases = set(name for _, _, name in pictures) | set(shared)
    taken = set(entry for _, entry, _ in pictures)
    passed_over = set()
    for entry in listing:
        if entry in taken:
            continue
        name, ext = os.path.splitext(entry)
        if ext == rules.PICTURE_EXTENSION or compat.native(ext) in extensions or name in shared:
            continue
        if ext.lower() in PICTURE_EXTENSIONS or (not ext and entry.lower() in PICTURE_EXTENSIONS):
            base = name if ext else entry
            passed_over.add(base)
            annotated = have_annotations and base not in bases and os.path.exists(
                os.path.join(in_dir, rules.ANNOTATION_FOLDER, base + rules.ANNOTATION_EXTENSION))
            why = 'its extension is %s, not %s exactly' % (compat.shown(ext), ' or '.join(extensions)) if ext else \
                'the name has nothing before its extension'
            findings.append(Finding('extension-passed-over', entry, None, 'the export passes over it: %s%s' % (
                why, '; its annotation %s.xml is not exported (--extensions %s takes it in)' % (
                    compat.text(base), ','.join(list(extensions) + [compat.native(ext)])) if annotated and ext else
                '; its annotation %s.xml is not exported' % compat.text(base) if annotated else ''),
                LOSES if annotated else NOTE))
    if have_annotations:
        try:
            entries = os.listdir(os.path.join(in_dir, rules.ANNOTATION_FOLDER))
        except EnvironmentError:
            entries = []
        for entry in sorted(entries):
            name, ext = os.path.splitext(entry)
            if ext == rules.ANNOTATION_EXTENSION and name not in bases and name not in passed_over:
                findings.append(Finding('annotation-without-picture', entry, None,
                                        'no picture JPEGImages/%s.jpg: the export never reads this annotation'
                                        % compat.text(name), NOTE))
    return findings


def _label_findings(plans, case_insensitive):
    findings = []
    counts = {}  # label: boxes
    folded = {}  # label: its folded form
    crops = {}   # folded (label, picture name, box): the first (label, crop name, picture, box)
    seen_in = {}  # label: the first 3 pictures it is in
    for plan in plans:
        name = None
        for box in plan.boxes:
            if box.label is None or box.outcome in (REFUSED, SKIPPED):
                continue
            label = compat.text(box.label)
            counts[label] = counts.get(label, 0) + 1
            where = seen_in.setdefault(label, [])
            if len(where) < 3 and plan.entry not in where:
                where.append(plan.entry)
            if label not in folded:
                folded[label] = _fold(label)
            if box.crop is None:
                continue
            # The crop name is name_box_label: folded part by part.
            name = _fold(plan.name) if name is None else name
            first = crops.setdefault((folded[label], name, box.box), (label, box.crop, plan.entry, box.box))
            if first[:2] != (label, box.crop):
                findings.append(Finding(
                    'crop-name-collision', plan.entry, box.box,
                    'its crop %s/%s and the crop %s/%s of %s box %d are one file on a case-insensitive file system '
                    '(Windows, macOS): the later write replaces the other%s' % (
                        label, box.crop, first[0], first[1], compat.text(first[2]), first[3],
                        '; this file system is one' if case_insensitive else ''),
                    DAMAGES if case_insensitive else NOTE))
    def variants(labels):
        return u', '.join(u'%s (%s: %s)' % (compat.shown(label), compat.plural(counts[label], 'box'),
                                            u', '.join(compat.text(p) for p in seen_in.get(label, [])) +
                                            (u', ...' if counts[label] > len(seen_in.get(label, [])) else u''))
                          for label in sorted(labels))
    blanks = {}
    for label in folded:
        blanks.setdefault(_fold(label.strip()), []).append(label)
    for form, labels in sorted(blanks.items()):
        if len(set(label.strip() for label in labels)) < len(labels):
            findings.append(Finding('labels-differ-by-blanks', None, None,
                                    'the labels %s differ only by the blanks around them: separate folders and '
                                    'classes; --strip-labels makes them one' % variants(labels), DAMAGES))
    groups = {}
    for label, form in folded.items():
        groups.setdefault(form, []).append(label)
    for form, labels in sorted(groups.items()):
        if len(labels) < 2:
            continue
        normal = {}
        for label in labels:
            normal.setdefault(unicodedata.normalize('NFC', label), []).append(label)
        shown = variants(labels)
        if any(len(group) > 1 for group in normal.values()):
            findings.append(Finding('labels-differ-by-normalisation', None, None,
                                    'the labels %s are one text in different Unicode forms: separate folders here, '
                                    'one folder on a normalising file system (macOS)' % shown, NOTE))
        if len(normal) > 1:
            findings.append(Finding('labels-differ-by-case', None, None,
                                    'the labels %s differ only by case: separate folders here, one folder on a '
                                    'case-insensitive file system (Windows, macOS)%s; --lower-labels makes them one'
                                    % (shown, '; this file system is one' if case_insensitive else ''), NOTE))
    return findings


# ------------------------------------------------------------ the pictures

def run_pictures(in_dir, pictures, jobs, decode, chosen):
    """The plan of every picture, in listing order, from `jobs` processes."""
    name_max = _name_max(in_dir)
    work = [(entry, name) for _, entry, name in pictures]
    if jobs > 1 and len(work) > 1 and _can_fork():
        from mirelkast_export.check_pool import Pool
        return Pool(in_dir, decode, name_max, chosen).run(work, jobs)
    codec = Codec()
    return [PictureCheck(in_dir, entry, name, decode, codec, name_max, chosen).run() for entry, name in work]


def _can_fork():
    # A worker is this process forked: no second interpreter is started, and
    # the embedded program needs none. Where there is no fork (Windows) the
    # check runs in one process.
    return hasattr(os, 'fork')


# ------------------------------------------------------------ the report

def write_json(path, result):
    """The findings as a JSON list, one object per finding, written whole or
    not at all."""
    import json
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise IOError(errno.ENOENT, 'no such folder', folder)

    def write(stream):
        json.dump([finding.as_dict() for finding in result.findings], stream, indent=1, sort_keys=True)
        stream.write('\n')
    files.write_atomically(path, write, text=True, follow=True)


def write_page(report_dir, result, dataset):
    """The findings on a page, report_dir/report.html (the folder made when
    missing), written whole or not at all; its path."""
    from mirelkast_export.report import write_report
    if not os.path.isdir(report_dir):
        files.make_dirs(report_dir)
    return write_report(report_dir, [], title=compat.text(dataset), check=result)


# The findings of one kind shown one by one at most: the others are counted
# (the JSON file and the page list every one).
SHOWN_PER_KIND = 5

# What mends the findings of each kind: the option that makes the export
# take them, or what to do to the dataset. A kind with nothing to mend has none.
FIXES = {
    'annotations-folder-missing': 'put the annotations into DATASET/Annotations, named as the pictures',
    'picture-without-annotation': 'add its annotation as Annotations/NAME.xml, or leave it: the export passes '
                                  'over it',
    'annotation-without-picture': 'add the picture as JPEGImages/NAME.jpg, or leave it',
    'extension-passed-over': 'rename the picture NAME.jpg: the export takes the extension .jpg exactly',
    'annotation-unreadable': 'write the annotation as well-formed XML in UTF-8 (the reader takes no gbk, big5, '
                             'shift_jis or other encoding of several bytes a character: iconv -f gbk -t utf-8 '
                             'converts one, and its declaration must then say UTF-8)',
    'entity-declaration': 'remove the entity declaration from the annotation',
    'picture-bomb': 'replace the picture: its header declares more pixels than its file can hold',
    'picture-undecodable': 'replace the picture with a JPEG the codec decodes',
    'picture-truncated': 'replace the picture with a whole copy',
    'picture-corrupt': 'replace the picture with a sound copy',
    'coordinate-unconvertible': '--coordinates round (or expand) makes fractional coordinates such as 123.5 '
                                'whole numbers; other texts need the annotation mended',
    'box-empty': '--skip-bad-boxes passes such a box over and writes the picture\'s other boxes; or mend the box',
    'box-skipped': 'mend the box to have its crop',
    'box-outside': 'mend the box if its crop is to show another region',
    'label-missing': 'give the object a <name>',
    'label-refused': 'give the object a label that is a single folder name',
    'name-too-long': 'shorten the label or the picture\'s name',
    'labels-differ-by-case': 'write each label in one case',
    'labels-differ-by-normalisation': 'write each label in one Unicode form (NFC)',
    'crop-name-collision': 'rename one of the labels or pictures',
    'size-mismatch': 'draw the boxes again on this picture, or put back the picture they were drawn on',
    'exif-orientation': 'turn the picture upright in its pixels (and drop its orientation tag), or draw the '
                        'boxes again on the turned picture',
    'jpeg-coding': '--decode tells whether the codec decodes it',
}


def report_lines(result, dataset, chosen=None):
    """The report: the findings grouped by kind (the first few of each,
    then a count, and what mends them), then a count per kind, for the
    export with the options `chosen`. Names are shown with what cannot be
    seen escaped."""
    fixes = dict(FIXES)
    if chosen is not None and chosen.coordinates != options.EXACT:
        fixes['coordinate-unconvertible'] = '--coordinates %s takes decimal numbers only: mend these texts in ' \
                                            'the annotation' % chosen.coordinates
    lines = []
    by_kind = {}
    for finding in result.findings:
        by_kind.setdefault(finding.kind, []).append(finding)
    for kind in KINDS:
        found = by_kind.get(kind)
        if not found:
            continue
        worst = min(SEVERITIES.index(f.severity) for f in found)
        lines.append(u'%s: %d (%s)' % (kind, len(found), SEVERITY_TEXT[SEVERITIES[worst]]))
        for f in found[:SHOWN_PER_KIND]:
            where = compat.text(f.picture) if f.picture is not None else u'the dataset'
            if f.box is not None:
                where += u' box %d' % f.box
            lines.append(u'  %s: %s' % (where, compat.text(f.detail)))
        if len(found) > SHOWN_PER_KIND:
            lines.append(u'  ... and %d more of this kind (--json FILE or --report lists every one)'
                         % (len(found) - SHOWN_PER_KIND))
        if kind in fixes:
            lines.append(u'  to mend: %s' % fixes[kind])
    lines.append(u'mirelkast-export: check of %s: %s listed, %s, %s' % (
        compat.text(dataset), compat.plural(result.listed, 'entry', 'entries'),
        compat.plural(len(result.pictures), 'picture'), compat.plural(result.boxes, 'box')))
    for kind in KINDS:
        found = by_kind.get(kind)
        if found:
            counts = ', '.join('%d %s' % (sum(1 for f in found if f.severity == s), s)
                               for s in SEVERITIES if any(f.severity == s for f in found))
            lines.append(u'  %-31s %5d  (%s)' % (kind, len(found), counts))
    harmful = result.harmful()
    if harmful:
        lines.append(u'  %s would stop the export, lose crops or damage them' % compat.plural(len(harmful), 'finding'))
    else:
        lines.append(u'  nothing would stop the export or damage its crops')
    return [compat.escaped(line) for line in lines]


def _write_lines(stream, lines):
    """Lines of text on a stream, what its encoding cannot hold replaced."""
    encoding = getattr(stream, 'encoding', None) or 'utf-8'
    takes_text = compat.PY3 or isinstance(stream, io.TextIOBase)
    for line in lines:
        text = (line + u'\n').encode(encoding, 'replace')
        stream.write(text.decode(encoding) if takes_text else text)
    stream.flush()


def run_check(dataset, jobs=1, decode=False, json_path=None, out=None, err=None, chosen=None, report_dir=None,
              end_by_signal=False):
    """The check of `dataset`, for the export with the options `chosen`,
    printed on `out` (standard output by default), its findings also in
    report_dir/report.html when `report_dir` is given; exit status 0 when
    nothing would stop the export or lose or damage crops, 1 when something
    would (or the JSON file or the page cannot be written), 2 when the
    dataset cannot be checked, 130 (143) when interrupted by Ctrl-C
    (SIGTERM). With `end_by_signal` (the program) an interrupted check ends
    the process by that signal instead, as the export does, so that a
    calling shell loop sees it was interrupted."""
    out = out or sys.stdout
    saved = _stop_on_sigterm()
    try:
        try:
            result = check_dataset(dataset, jobs, decode, chosen)
        except DatasetError as error:
            _complain(err, u'%s' % error)
            return 2
        except KeyboardInterrupt:
            number = _Terminated.number or signal.SIGINT
            _complain(err, u'check interrupted' if number == signal.SIGINT else u'check terminated')
            if end_by_signal:
                from mirelkast_export.stop import Stop
                stop = Stop()
                stop.number = number
                stop.end_by_signal()
            return INTERRUPTED_STATUS if number == signal.SIGINT else 128 + number
    finally:
        _restore_sigterm(saved)
    status = 1 if result.harmful() else 0
    if json_path is not None:
        try:
            write_json(json_path, result)
        except (EnvironmentError, ValueError) as error:
            _complain(err, u'cannot write %s: %s' % (compat.text(json_path), compat.error_text(error)))
            status = 1
    page = None
    if report_dir is not None:
        try:
            page = write_page(report_dir, result, dataset)
        except Exception as error:  # whatever stops the page is said in one line
            _complain(err, u'no report: %s' % compat.error_text(error))
            status = 1
    try:
        if out is None:
            raise IOError(errno.EBADF, 'standard output is closed')
        _write_lines(out, report_lines(result, dataset, chosen) + ([u'%s: report: %s' % (PROGRAM, compat.text(page))]
                                                           if page is not None else []))
    except (EnvironmentError, ValueError) as error:  # closed, full, a pipe whose reader is gone
        _complain(err, u'standard output lost: %s' % compat.error_text(error))
        status = 1
    return status


def _complain(err, text):
    """One line on standard error (or `err`), if there is one to write to."""
    try:
        _write_lines(err or sys.stderr, [u'%s: %s' % (PROGRAM, text)])
    except (EnvironmentError, AttributeError, ValueError):
        pass


class _Terminated(object):
    number = None  # SIGTERM once it stopped the check


def _on_sigterm(number, frame):
    _Terminated.number = number
    raise KeyboardInterrupt()


def _stop_on_sigterm():
    """SIGTERM stops the check as Ctrl-C does, unless the caller handles it."""
    term = getattr(signal, 'SIGTERM', None)
    _Terminated.number = None
    if term is None or signal.getsignal(term) != signal.SIG_DFL:
        return None
    return signal.signal(term, _on_sigterm)


def _restore_sigterm(saved):
    if saved is not None:
        signal.signal(signal.SIGTERM, saved)
