"""Embedding table, projection matrix and retrieval keys from token ids."""
import inspect

import numpy as np
import pytest

from _native import Engine


def table(rows=8, cols=3):
    return np.arange(rows * cols, dtype=np.float32).reshape(rows, cols)


def test_signatures():
    assert Engine.load_embedding_table.__text_signature__ == "($self, weights)"
    assert Engine.set_projection_matrix.__text_signature__ == "($self, matrix)"
    assert Engine.compute_retrieval_key.__text_signature__ == "($self, token_ids, strategy='last_token')"
    assert inspect.signature(Engine.compute_retrieval_key).parameters["strategy"].default == "last_token"
    assert Engine.embedding_table_load_count.__text_signature__ == "($self)"


def test_keys_for_each_strategy(engine):
    t = table()
    engine.load_embedding_table(t)
    key = engine.compute_retrieval_key([5, 9])
    assert key.dtype == np.float32 and key.shape == (3,)
    assert key.tolist() == t[5].tolist()
    assert engine.compute_retrieval_key([9, 10]) is None
    assert engine.compute_retrieval_key([]) is None
    # Any sequence of integers, NumPy integers included.
    assert engine.compute_retrieval_key((1, np.int64(2)), strategy="last_token").tolist() == t[2].tolist()
    assert engine.compute_retrieval_key(np.array([0, 0, 2]), "mean_pool").tolist() == (
        ((t[0] + t[0] + t[2]) * np.float32(1 / 3)).tolist())

    m = np.array([[1, 0, 0], [0, 1, 0], [1, 1, 1], [0, 0, 2]], np.float32)
    engine.set_projection_matrix(m)
    assert engine.compute_retrieval_key([-1, 3, 100], "projected").tolist() == (m @ t[3]).tolist()
    # The returned array is the caller's own.
    key = engine.compute_retrieval_key([1])
    key[:] = 0
    assert engine.compute_retrieval_key([1]).tolist() == t[1].tolist()


def test_without_a_table_there_is_no_key_for_any_strategy(engine):
    for strategy in ["last_token", "mean_pool", "projected", "nonsense"]:
        assert engine.compute_retrieval_key([0], strategy) is None


@pytest.mark.parametrize(
    "setup, strategy, text",
    [
        (lambda e: None, "projected",
         "invalid argument: projected strategy requires set_projection_matrix() first"),
        (lambda e: None, "LAST_TOKEN",
         "invalid argument: unknown retrieval-key strategy: LAST_TOKEN. (expected last_token | mean_pool | projected)"),
        (lambda e: e.set_projection_matrix(np.ones((2, 4), np.float32)), "projected",
         "invalid argument: projection hidden_size must match embedding table hidden_size"),
    ],
)
def test_engine_errors_are_value_errors(engine, setup, strategy, text):
    engine.load_embedding_table(table())
    setup(engine)
    with pytest.raises(ValueError) as e:
        engine.compute_retrieval_key([1], strategy=strategy)
    assert str(e.value) == text
    # The engine stays usable.
    assert engine.compute_retrieval_key([1]).tolist() == table()[1].tolist()


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda e: e.compute_retrieval_key("12"), TypeError, "argument 'token_ids'"),
        (lambda e: e.compute_retrieval_key(5), TypeError, "argument 'token_ids': 'int' object is not an instance of 'Sequence'"),
        (lambda e: e.compute_retrieval_key([1, 2.0]), TypeError, "argument 'token_ids'"),
        (lambda e: e.compute_retrieval_key([1], strategy=None), TypeError, "argument 'strategy'"),
        (lambda e: e.compute_retrieval_key([1 << 63]), OverflowError, ""),
        (lambda e: e.load_embedding_table(np.ones(4, np.float32)), TypeError, "argument 'weights'"),
        (lambda e: e.load_embedding_table(np.ones((2, 2))), TypeError, "argument 'weights'"),
        (lambda e: e.set_projection_matrix([[1.0]]), TypeError, "argument 'matrix'"),
    ],
)
def test_argument_errors(engine, call, exc, text):
    engine.load_embedding_table(table())
    with pytest.raises(exc) as e:
        call(engine)
    assert str(e.value).startswith(text)
    assert engine.embedding_table_load_count() == 1


def test_any_memory_layout_is_stored_row_major(engine):
    c_order = np.array([[1, 2], [3, 4], [5, 6]], np.float32)
    for weights in [np.asfortranarray(c_order), c_order.T.copy().T, np.ascontiguousarray(c_order[::-1])[::-1]]:
        engine.load_embedding_table(weights)
        assert [engine.compute_retrieval_key([v]).tolist() for v in range(3)] == c_order.tolist()
    # Later changes to the caller's array do not reach the engine.
    weights = c_order.copy()
    engine.load_embedding_table(weights)
    weights[:] = 0
    assert engine.compute_retrieval_key([2]).tolist() == [5.0, 6.0]
    # A transposed matrix view projects in its logical order.
    engine.set_projection_matrix(np.array([[1, 0, 1], [0, 1, 1]], np.float32).T)
    assert engine.compute_retrieval_key([0], "projected").tolist() == [1.0, 2.0, 3.0]


def test_load_count(engine):
    assert engine.embedding_table_load_count() == 0
    engine.load_embedding_table(table())
    engine.set_projection_matrix(np.ones((2, 3), np.float32))
    engine.load_embedding_table(table(2, 3))
    assert engine.embedding_table_load_count() == 2
    assert engine.compute_retrieval_key([5]) is None  # the second table has 2 rows
