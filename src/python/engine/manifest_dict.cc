/*
 * Converts a SnapshotManifest into a Python dict of eight keys for Python callers. Text fields go
 * through str_lossy, so bytes that are not UTF-8 never make the conversion fail. The two counts go
 * through py_u64.
 */
#include "engine/manifest_dict.h"

#include "engine/result_dicts.h"
#include "frame/errors.h"

namespace qmr::py {

Ref str_lossy(std::string_view text) {
    // The "replace" error handler puts U+FFFD in place of each invalid byte sequence instead of
    // raising UnicodeDecodeError.
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref manifest_dict(const SnapshotManifest& m) {
    Ref dict = checked(PyDict_New());
    PyObject* d = dict.get();
    set_item(d, "magic", str_lossy(m.magic));
    set_item(d, "format_version", checked(PyLong_FromLong(m.format_version)));
    set_item(d, "created_at", str_lossy(m.created_at));
    set_item(d, "pack_count", py_u64(m.stats.pack_count));
    set_item(d, "owner_count", py_u64(m.stats.owner_count));
    set_item(d, "sha256", str_lossy(m.sha256));
    set_item(d, "quantization_codec", str_lossy(m.codecs.quantization));
    set_item(d, "key_codec", str_lossy(m.codecs.key));
    return dict;
}

}  // namespace qmr::py
