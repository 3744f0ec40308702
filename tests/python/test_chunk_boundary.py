"""find_chunk_boundary: byte positions, strategies and the argument checks of the frame."""
import pytest

from _native import find_chunk_boundary

STOP, BANG, ASK, HAN = "\u3002", "\uff01", "\uff1f", "\u6587"


@pytest.mark.parametrize(
    "text, max_pos, strategy, want",
    [
        ("", 5, "whitespace", 0),
        ("", 5, "paragraph", 0),
        ("abc def", 0, "sentence", 0),
        ("abcde fghij klm", 13, "whitespace", 11),
        ("abcde fghij klm", 100, "whitespace", 11),
        ("abcde fghij klm", 11, "whitespace", 5),
        (" abcdef", 5, "whitespace", 5),
        ("ab.def!hij", 9, "sentence", 7),
        ("ab.def!hij", 6, "sentence", 3),
        ("abcdef", 5, "sentence", 5),
        ("ab" + STOP, 100, "sentence", 5),
        ("ab" + BANG + "cd", 7, "sentence", 5),
        ("a" + ASK + "bc", 6, "sentence", 4),
        ("abcde fghij.", 12, "sentence", 12),
        ("abcde fghij.", 12, "paragraph", 5),
        ("a\n\nb\n\nc", 7, "paragraph", 4),
        ("\n\n\n", 3, "paragraph", 1),
        ("\n\nab. cd", 8, "paragraph", 5),
        ("ab\r\n\r\ncd", 8, "paragraph", 2),
        ("para one.\r\n\r\npara two.\r\n\r\nthree", 30, "paragraph", 22),
        # max_pos counts UTF-8 bytes: three 3-byte characters are 9 bytes.
        (HAN * 3, 100, "whitespace", 9),
        # A max_pos inside a character moves back to its start.
        ("ab" + HAN + " " + HAN, 4, "whitespace", 2),
        ("ab" + HAN + " " + HAN, 8, "whitespace", 5),
        (HAN + HAN, 4, "sentence", 3),
        ("a" + STOP + "b", 3, "sentence", 1),
        ("x\n\n" + HAN, 5, "paragraph", 1),
    ],
)
def test_boundaries(text, max_pos, strategy, want):
    assert find_chunk_boundary(text, max_pos, strategy) == want


@pytest.mark.parametrize("strategy", ["Sentence", "SENTENCE", " sentence", "", "word"])
def test_unknown_strategy_names_the_text_as_given(strategy):
    with pytest.raises(ValueError) as e:
        find_chunk_boundary("a b", 3, strategy)
    assert str(e.value) == (
        f'unknown boundary strategy {strategy}; expected one of "whitespace", "sentence", "paragraph"'
    )


def test_result_is_a_python_int_and_keywords_bind_like_positions():
    got = find_chunk_boundary(strategy="whitespace", max_pos=13, text="abcde fghij klm")
    assert type(got) is int and got == 11
