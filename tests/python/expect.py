"""Assertions shared by the test files."""

import pytest


def raises_exactly(call, exc, message=None):
    """call() raises `exc` itself (a subclass does not count), with the text
    `message` when one is given."""
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
