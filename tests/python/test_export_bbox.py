"""export_bbox: every picture of a dataset, with progress lines."""
import os
import sys

import pytest

import mirelkast
from conftest import Recorder, obj


def progress(i, num, entry, boxes):
    return '%d/%d %s %d bbox' % (i, num, entry.ljust(40), boxes)


class ListedOs(Recorder):
    """os whose listdir returns a fixed order, so numbering is known."""

    def __init__(self, names):
        Recorder.__init__(self, os, listdir=lambda path: list(names), makedirs=os.makedirs)


def test_progress_counts_over_every_entry_of_the_listing(ds, monkeypatch, capsys, short_argv):
    names = ['a.jpg', 'b.txt', 'photo.JPG', 'photo.jpeg', '.jpg', 'sub', 'c.d.jpg', 'e.jpg', 'f.jpg']
    for name, boxes in [('a', 1), ('c.d', 2), ('e', 0)]:
        ds.picture(name)
        ds.annotate(name, *[obj('dog', (0, 0, 10, 10))] * boxes)
    for skipped in ['photo', '']:  # would be exported if the test were not exact
        ds.annotate(skipped, obj('cat', (0, 0, 10, 10)))
    monkeypatch.setattr(mirelkast, 'os', ListedOs(names))
    assert mirelkast.export_bbox(ds.root) is None
    assert capsys.readouterr().out.splitlines() == [
        progress(1, 9, 'a.jpg', 1),
        progress(7, 9, 'c.d.jpg', 2),
        # e.jpg has no boxes: nothing; f.jpg has no annotation: cut's own line
        'xml not found: %s' % os.path.join(ds.root, 'Annotations', 'f.xml'),
    ]
    assert ds.written(os.path.join(ds.root, 'bbox')) == [
        'dog/a_1_dog.jpg', 'dog/c.d_1_dog.jpg', 'dog/c.d_2_dog.jpg']


def test_a_name_longer_than_the_column_is_printed_whole(ds, capsys, short_argv):
    name = 'n' * 41
    ds.picture(name)
    ds.annotate(name, obj('dog', (0, 0, 10, 10)))
    mirelkast.export_bbox(ds.root)
    assert capsys.readouterr().out == '1/1 %s.jpg 1 bbox\n' % name


def test_pictures_are_exported_in_the_file_systems_listing_order(ds, capsys, short_argv):
    for name in ['zeta', 'alpha', 'mid', 'beta', 'omega']:
        ds.picture(name)
        ds.annotate(name, obj('dog', (0, 0, 10, 10)))
    mirelkast.export_bbox(ds.root)
    listing = os.listdir(ds.images)
    assert capsys.readouterr().out.splitlines() == [
        progress(i + 1, 5, entry, 1) for i, entry in enumerate(listing)]


@pytest.mark.parametrize('argv, expected_root', [
    (['prog'], 'default'),
    (['prog', 'dataset'], 'default'),
    (['prog', 'dataset', 'OUT'], 'item 2'),
    (['prog', 'dataset', 'OUT', 'more'], 'item 2'),
])
def test_the_output_root_is_item_2_of_the_command_line_when_there_is_one(
        ds, tmp_root, monkeypatch, capsys, argv, expected_root):
    out = os.path.join(tmp_root, 'given', 'root')
    monkeypatch.setattr(sys, 'argv', [out if a == 'OUT' else a for a in argv])
    ds.picture('p')
    ds.annotate('p', obj('dog', (0, 0, 10, 10)))
    mirelkast.export_bbox(ds.root)
    root = os.path.join(ds.root, 'bbox') if expected_root == 'default' else out
    assert ds.written(root) == ['dog/p_1_dog.jpg']
    assert os.path.exists(os.path.join(ds.root, 'bbox')) == (expected_root == 'default')


def test_an_empty_item_2_fails_making_the_root_before_the_listing(ds, monkeypatch):
    monkeypatch.setattr(sys, 'argv', ['prog', 'dataset', ''])
    spy = ListedOs([])
    monkeypatch.setattr(mirelkast, 'os', spy)
    with pytest.raises(OSError):
        mirelkast.export_bbox(ds.root)
    assert spy.count('listdir') == 0


def test_without_a_command_line_nothing_is_made(ds, monkeypatch):
    monkeypatch.delattr(sys, 'argv')
    with pytest.raises(AttributeError):
        mirelkast.export_bbox(ds.root)
    assert not os.path.exists(os.path.join(ds.root, 'bbox'))


def test_the_output_root_is_made_before_the_missing_picture_directory_is_listed(tmp_root, short_argv):
    in_dir = os.path.join(tmp_root, 'not', 'there')
    with pytest.raises(OSError) as listing:
        mirelkast.export_bbox(in_dir)
    assert listing.value.filename == os.path.join(in_dir, 'JPEGImages')
    assert os.listdir(in_dir) == ['bbox']


def test_an_error_ends_the_export_and_keeps_what_was_written(ds, monkeypatch, capsys, short_argv):
    for name, box in [('a', (0, 0, 10, 10)), ('b', (0, 0, 'wide', 10)), ('c', (0, 0, 10, 10))]:
        ds.picture(name)
        ds.annotate(name, obj('dog', box))
    monkeypatch.setattr(mirelkast, 'os', ListedOs(['a.jpg', 'b.jpg', 'c.jpg']))
    with pytest.raises(ValueError):
        mirelkast.export_bbox(ds.root)
    assert capsys.readouterr().out == progress(1, 3, 'a.jpg', 1) + '\n'
    assert ds.written(os.path.join(ds.root, 'bbox')) == ['dog/a_1_dog.jpg']
