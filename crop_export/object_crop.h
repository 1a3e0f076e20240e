// cut: the crops of one annotated picture.
#pragma once

#include "module/host_services.h"

namespace mirelkast::crop {

// Exports every box of picture `name` of the dataset at `in_dir` into the
// per-label tree under `out_dir`, as JPEG files at quality 100.
//
// Returns -1 when the annotation is missing or the picture does not decode
// (each with its console line; a JPEG file too small for the size its
// header declares counts as one that does not decode, and is not decoded),
// else the number of `object` elements that have a `bndbox`: boxes whose
// write was given up, or whose label was refused as a path, still count. Every other failure is the host's error,
// which ends the call; files written before it stay.
//
// The picture is decoded once and the annotation parsed once; each crop is a
// view into the decoded picture, so no pixel is copied before the writer.
Ref cut(const host::Namespace& ns, const Ref& in_dir, const Ref& name, const Ref& out_dir);

}  // namespace mirelkast::crop
