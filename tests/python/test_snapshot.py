"""Engine.snapshot, Engine.restore_from and CheckpointRepository from Python:
their signatures, result dicts, round trips and errors."""
import inspect
import subprocess

import numpy as np
import pytest

import _native
from _native import CheckpointRepository, Engine
from engine_helpers import layers, plain, vec

MANIFEST_KEYS = ["magic", "format_version", "created_at", "pack_count", "owner_count", "sha256",
                 "quantization_codec", "key_codec"]


def filled(path, rng, owners=(1, 1, 2)):
    e = Engine(str(path))
    for i, owner in enumerate(owners):
        e.mem_write_pack(owner, vec(rng), layers(rng), 50.0, f"text {i}")
    return e


def test_signatures_and_class_shape():
    assert list(inspect.signature(Engine.snapshot).parameters) == ["self", "out_path"]
    assert isinstance(Engine.__dict__["restore_from"], staticmethod)
    assert list(inspect.signature(Engine.restore_from).parameters) == ["in_path", "target_dir"]
    assert list(inspect.signature(CheckpointRepository).parameters) == ["root"]
    expected = {"save": ["engine", "label"], "list": ["label"], "latest": ["label"],
                "restore_latest": ["label", "target_dir"]}
    for name, params in expected.items():
        sig = inspect.signature(getattr(CheckpointRepository, name))
        assert list(sig.parameters) == ["self", *params], name
    assert inspect.signature(CheckpointRepository.list).parameters["label"].default is None
    assert CheckpointRepository.__module__ == "builtins"
    assert CheckpointRepository.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (CheckpointRepository,), {})
    with pytest.raises(AttributeError):
        CheckpointRepository("r").extra = 1


def test_snapshot_dict_and_restore_round_trip(tmp_path, rng):
    e = filled(tmp_path / "engine", rng)
    m = e.snapshot(str(tmp_path / "s.tar"))
    assert list(m) == MANIFEST_KEYS
    assert m["magic"] == "qmr!" and m["format_version"] == 1
    assert m["created_at"].startswith("@") and m["created_at"][1:].isdigit()
    assert (m["pack_count"], m["owner_count"]) == (3, 2)
    assert len(m["sha256"]) == 64 and m["sha256"] == m["sha256"].lower()
    assert (m["quantization_codec"], m["key_codec"]) == ("q4", "top5avg")
    assert e.snapshot(str(tmp_path / "again.tar"))["sha256"] == m["sha256"]

    listing = subprocess.run(["tar", "-tf", str(tmp_path / "s.tar")], capture_output=True, text=True, check=True)
    assert listing.stdout.splitlines()[0] == "manifest.json"

    r = Engine.restore_from(str(tmp_path / "s.tar"), str(tmp_path / "deep" / "restored"))
    assert isinstance(r, Engine) and r is not e
    assert r.pack_count() == 3
    for pack_id in (1, 2, 3):
        assert plain(r.load_pack_by_id(pack_id)) | {"score": 0} == plain(e.load_pack_by_id(pack_id)) | {"score": 0}


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda e, t: e.snapshot(t / "s.tar"), TypeError, "argument 'out_path': "),
        (lambda e, t: e.snapshot(b"s.tar"), TypeError, "argument 'out_path': "),
        (lambda e, t: Engine.restore_from(str(t / "s.tar"), 5), TypeError, "argument 'target_dir': "),
        (lambda e, t: e.snapshot(str(t / "engine" / "s.tar")), RuntimeError,
         "snapshot integrity check failed: out_path ({t}/engine/s.tar) is inside engine_dir ({t}/engine); "
         "pick a path outside the engine directory"),
        (lambda e, t: Engine.restore_from(str(t / "missing.tar"), str(t / "x")), RuntimeError,
         "storage I/O error: "),
    ],
)
def test_errors(tmp_path, rng, call, exc, text):
    e = filled(tmp_path / "engine", rng)
    with pytest.raises(exc) as err:
        call(e, tmp_path)
    text = text.replace("{t}", str(tmp_path))
    assert str(err.value).startswith(text)


def test_restore_of_a_tampered_archive_writes_nothing(tmp_path, rng):
    e = filled(tmp_path / "engine", rng)
    e.snapshot(str(tmp_path / "s.tar"))
    data = bytearray((tmp_path / "s.tar").read_bytes())
    # Change one byte of a stored text inside the text store's entry.
    at = data.index(b"text 2")
    data[at] ^= 0x20
    (tmp_path / "bad.tar").write_bytes(bytes(data))
    with pytest.raises(RuntimeError) as err:
        Engine.restore_from(str(tmp_path / "bad.tar"), str(tmp_path / "target"))
    assert str(err.value).startswith("snapshot integrity check failed: sha256 mismatch: manifest=")
    assert not (tmp_path / "target").exists()


def test_checkpoint_repository(tmp_path, rng):
    e = filled(tmp_path / "engine", rng, owners=(4,))
    repo = CheckpointRepository(str(tmp_path / "root"))
    assert repo.list() == [] and repo.latest("a") is None
    assert not (tmp_path / "root").exists()

    first = repo.save(e, "a")
    assert list(first) == ["label", "seq", "path", "manifest"]
    assert (first["label"], first["seq"]) == ("a", 1)
    assert first["path"] == str(tmp_path / "root" / "a" / "0001.tar")
    assert list(first["manifest"]) == MANIFEST_KEYS and first["manifest"]["pack_count"] == 1
    e.mem_write_pack(5, vec(rng), layers(rng), 50.0)
    second = repo.save(engine=e, label="a")
    assert (second["seq"], second["path"]) == (2, str(tmp_path / "root" / "a" / "0002.tar"))
    repo.save(e, "0-first")

    assert repo.latest("a") == second
    assert [(c["label"], c["seq"]) for c in repo.list()] == [("0-first", 1), ("a", 1), ("a", 2)]
    assert repo.list("a") == [first, second]
    assert repo.list(label=None) == repo.list()

    restored = repo.restore_latest("a", str(tmp_path / "restored"))
    assert isinstance(restored, Engine) and restored is not e
    assert restored.pack_count() == 2
    assert restored.is_maintenance_running() is False

    with pytest.raises(RuntimeError) as err:
        repo.restore_latest("nope", str(tmp_path / "untouched"))
    assert str(err.value) == "snapshot integrity check failed: no checkpoint found for label nope"
    assert not (tmp_path / "untouched").exists()

    with pytest.raises(RuntimeError) as err:
        repo.save(e, "../escape")
    assert str(err.value).startswith("invalid argument: checkpoint label must be a single directory name")
    assert not (tmp_path / "escape").exists()


def test_checkpoint_argument_errors(tmp_path, rng):
    repo = CheckpointRepository(str(tmp_path / "root"))
    for call, name in [
        (lambda: repo.save(object(), "a"), "engine"),
        (lambda: repo.save(repo, "a"), "engine"),
        (lambda: repo.save(filled(tmp_path / "e", rng), 3), "label"),
        (lambda: repo.list(3), "label"),
        (lambda: repo.restore_latest("a", tmp_path), "target_dir"),
        (lambda: CheckpointRepository(tmp_path), "root"),
    ]:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value).startswith(f"argument '{name}': "), str(err.value)
    with pytest.raises(TypeError) as err:
        repo.save(object(), "a")
    assert str(err.value) == "argument 'engine': 'object' object is not an instance of 'Engine'"
    assert not (tmp_path / "root").exists()
