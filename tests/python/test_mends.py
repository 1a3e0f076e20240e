# -*- coding: utf-8 -*-
"""Hardening against what real datasets and real runs bring: directories made
by a concurrent export, annotations that declare entities, and non-ASCII
labels."""
import errno
import os
import subprocess
import sys
import xml.etree.cElementTree as cElementTree
import xml.etree.ElementTree as ElementTree

import pytest

import mirelkast
from conftest import Recorder, annotation, obj, peak_memory_kb


class ConcurrentOs(Recorder):
    """os whose makedirs loses the race: another process makes the directory
    between the existence test and the making."""

    def __init__(self):
        Recorder.__init__(self, os, makedirs=self._made_meanwhile)

    @staticmethod
    def _made_meanwhile(path):
        os.makedirs(path)
        raise OSError(errno.EEXIST, 'File exists', path)


def test_a_label_directory_made_by_another_process_meanwhile_is_used(ds, monkeypatch):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)), obj('cat', (0, 0, 10, 10)))
    monkeypatch.setattr(mirelkast, 'os', ConcurrentOs())
    assert ds.cut('p') == 2
    assert ds.written() == ['cat/p_2_cat.jpg', 'dog/p_1_dog.jpg']


def test_an_output_root_made_by_another_process_meanwhile_is_used(ds, monkeypatch, short_argv, capsys):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    monkeypatch.setattr(mirelkast, 'os', ConcurrentOs())
    mirelkast.export_bbox(ds.root)
    assert ds.written(os.path.join(ds.root, 'bbox')) == ['dog/p_1_dog.jpg']


def test_other_failures_of_the_directory_maker_still_end_the_call(ds, tmp_root):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    blocker = os.path.join(tmp_root, 'file')
    open(blocker, 'w').close()
    with pytest.raises(OSError):
        mirelkast.cut(ds.root, 'p', os.path.join(blocker, 'out'))  # a parent that is a file


def entity_bomb(depth, use='<name>&e%d;</name>'):
    entities = ['<!ENTITY e0 "lol">'] + [
        '<!ENTITY e%d "%s">' % (level, ('&e%d;' % (level - 1)) * 10) for level in range(1, depth + 1)]
    body = '<object>%s<bndbox><xmin>0</xmin><ymin>0</ymin><xmax>5</xmax><ymax>5</ymax></bndbox></object>' \
           % (use % depth)
    return '<?xml version="1.0"?>\n<!DOCTYPE annotation [\n%s\n]>\n<annotation>%s</annotation>\n' \
           % ('\n'.join(entities), body)


@pytest.mark.parametrize('text', [
    # Small enough that the default reader would expand it in a blink; the
    # nine-level form takes it over 2 GB.
    entity_bomb(4),
    entity_bomb(9),
    entity_bomb(9, use='<name a="&e%d;">dog</name>'),
    '<!DOCTYPE a [<!ENTITY big "%s">]><annotation>%s</annotation>' % ('B' * 50000, '&big;' * 100),
    '<!DOCTYPE a [<!ENTITY ext SYSTEM "file:///etc/passwd">]><annotation><name>&ext;</name></annotation>',
    '<!DOCTYPE a [<!ENTITY % pe "<!ENTITY x \'y\'>"> %pe;]><annotation/>',
    '<!DOCTYPE a [<!ENTITY pic SYSTEM "pic.gif" NDATA gif><!NOTATION gif SYSTEM "gif">]><annotation/>',
    u'<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE a [<!ENTITY e "x">]><annotation>&e;</annotation>'
    .encode('utf-16'),
])
@pytest.mark.parametrize('reader', [ElementTree, cElementTree])  # its own expat parser, or one put before it
def test_an_annotation_declaring_entities_is_refused_naming_the_file(ds, monkeypatch, text, reader):
    ds.picture('p')
    ds.write_annotation('p', text)
    monkeypatch.setattr(mirelkast, 'ElementTree', reader)
    peak = peak_memory_kb()
    with pytest.raises(reader.ParseError) as refused:
        ds.cut('p')
    assert peak_memory_kb() - peak < 64 * 1024  # refused, not expanded (the deepest bomb is gigabytes)
    assert str(refused.value) == 'entity declaration refused: %s' % os.path.join(ds.annotations, 'p.xml')
    assert not os.path.exists(ds.out)


@pytest.mark.parametrize('reader', [ElementTree, cElementTree])
def test_a_doctype_without_entity_declarations_still_parses(ds, monkeypatch, reader):
    monkeypatch.setattr(mirelkast, 'ElementTree', reader)
    ds.picture('p')
    ds.write_annotation('p', '<?xml version="1.0"?>\n<!DOCTYPE annotation SYSTEM "voc.dtd" '
                             '[<!ELEMENT annotation ANY>]>\n' + annotation(obj('dog &amp; cat', (0, 0, 9, 9)))
                        .split('\n', 1)[1])
    assert ds.cut('p') == 1
    assert ds.written() == ['dog & cat/p_1_dog & cat.jpg']


@pytest.mark.parametrize('reader', [ElementTree, cElementTree])
def test_an_annotation_rewritten_just_before_the_reader_reads_it_is_refused(ds, monkeypatch, reader):
    """The refusal is made on the bytes the reader parses, not on an earlier read."""
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    declaring = '<?xml version="1.0"?>\n<!DOCTYPE annotation [<!ENTITY e "swapped">]>\n' + \
        annotation(obj('&e;', (0, 0, 10, 10))).split('\n', 1)[1]
    calls = []

    class RewrittenMeanwhile(object):
        ParseError = reader.ParseError

        @staticmethod
        def XMLParser():
            calls.append('XMLParser')
            return reader.XMLParser()

        @staticmethod
        def parse(source, parser):
            calls.append('parse')
            ds.write_annotation('p', declaring)  # another process writes the file meanwhile
            return reader.parse(source, parser)
    monkeypatch.setattr(mirelkast, 'ElementTree', RewrittenMeanwhile)
    with pytest.raises(reader.ParseError) as refused:
        ds.cut('p')
    assert str(refused.value) == 'entity declaration refused: %s' % os.path.join(ds.annotations, 'p.xml')
    assert calls == ['XMLParser', 'parse']
    assert not os.path.exists(ds.out)


def test_the_module_opens_the_annotation_only_through_the_reader(ds, monkeypatch):
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    opened = []
    monkeypatch.setattr(mirelkast, 'open', lambda path, mode='r': opened.append(path) or open(path, mode),
                        raising=False)
    monkeypatch.setattr(mirelkast, 'ElementTree', cElementTree)  # no expat parser of its own under either
    assert ds.cut('p') == 1
    assert opened == [os.path.join(ds.images, 'p.jpg')]


def test_a_reader_without_xmlparser_is_asked_for_parse_alone_and_decides_about_entities(ds, monkeypatch):
    ds.picture('p')
    ds.write_annotation('p', '<!DOCTYPE a [<!ENTITY e "dog">]>' + annotation(obj('&e;', (0, 0, 10, 10)))
                        .split('\n', 1)[1])
    calls = []

    class ParseOnly(object):
        @staticmethod
        def parse(*args):
            calls.append(args)
            return ElementTree.parse(*args)
    monkeypatch.setattr(mirelkast, 'ElementTree', ParseOnly)
    assert ds.cut('p') == 1
    assert calls == [(os.path.join(ds.annotations, 'p.xml'),)]
    assert ds.written() == ['dog/p_1_dog.jpg']


def names_on_disk(top):
    """Every file below `top`, relative, as the bytes the file system holds."""
    top = top.encode(sys.getfilesystemencoding()) if not isinstance(top, bytes) else top
    return sorted(os.path.relpath(os.path.join(d, f), top) for d, _, files in os.walk(top) for f in files)


def test_a_non_ascii_label_names_its_directory_and_files_in_the_file_system_encoding(ds):
    label = u'狗 dog'
    ds.picture('p')
    ds.write_annotation('p', annotation(obj(label, (0, 0, 10, 10)), obj('cat', (0, 0, 5, 5))))
    assert ds.cut('p') == 2
    name = label.encode(sys.getfilesystemencoding())
    assert names_on_disk(ds.out) == sorted([b'cat/p_2_cat.jpg', name + b'/p_1_' + name + b'.jpg'])


def test_under_an_ascii_locale_non_ascii_labels_are_written_in_utf8(ds):
    label = u'猫'
    ds.picture('p')
    ds.write_annotation('p', annotation(obj(label, (0, 0, 10, 10))))
    env = dict(os.environ, LC_ALL='C', LANG='C')
    code = 'import sys, mirelkast; sys.exit(mirelkast.cut(*sys.argv[1:]) != 1)'
    subprocess.check_call([sys.executable, '-c', code, ds.root, 'p', ds.out], env=env)
    name = label.encode('utf-8')
    assert names_on_disk(ds.out) == [name + b'/p_1_' + name + b'.jpg']


class _Namespace(object):
    def __init__(self, **names):
        self.__dict__.update(names)


def exactly_the_documented_os(asked):
    """An `os` offering only what docs/mended-faults.md says the module asks
    of it, each name noted in `asked` when used."""
    def noting(name, value):
        if not callable(value):
            return value

        def call(*args):
            asked.add(name)
            return value(*args)
        return call
    path = dict((name, noting('path.' + name, getattr(os.path, name)))
                for name in ('join', 'exists', 'splitext', 'splitdrive', 'isdir'))
    names = dict((name, noting(name, getattr(os, name))) for name in ('makedirs', 'listdir'))
    names.update(sep=os.sep, altsep=os.altsep, path=_Namespace(**path))
    return _Namespace(**names)


def test_an_os_offering_exactly_the_documented_services_works(ds, tmp_root, monkeypatch, short_argv, capsys):
    """export_bbox and cut, with a label refused as a path and a directory
    maker that fails, on an `os` that has nothing but the documented names."""
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)), obj('../up', (0, 0, 5, 5)), obj('cat', (0, 0, 5, 5)))
    asked = set()
    monkeypatch.setattr(mirelkast, 'os', exactly_the_documented_os(asked))
    mirelkast.export_bbox(ds.root)
    assert ds.written(os.path.join(ds.root, 'bbox')) == ['cat/p_3_cat.jpg', 'dog/p_1_dog.jpg']
    blocker = os.path.join(tmp_root, 'file')
    open(blocker, 'w').close()
    with pytest.raises(OSError):
        mirelkast.cut(ds.root, 'p', os.path.join(blocker, 'out'))
    assert {'path.join', 'path.exists', 'path.splitext', 'listdir', 'makedirs', 'path.isdir'} <= asked
