import threading

import pytest

import viduvurar


def test_new_token_and_cancel():
    t = viduvurar.CancelToken()
    assert t.is_cancelled is False
    assert t.check() is None
    assert repr(t) == "CancelToken(cancelled=false)"
    t.cancel()
    t.cancel()
    assert t.is_cancelled is True
    assert repr(t) == "CancelToken(cancelled=true)"
    with pytest.raises(InterruptedError, match="^operation interrupted$"):
        t.check()


def test_cancel_from_another_thread():
    t = viduvurar.CancelToken()
    th = threading.Thread(target=t.cancel)
    th.start()
    th.join()
    assert t.is_cancelled


def test_class_shape():
    cls = viduvurar.CancelToken
    assert cls.__module__ == "builtins"
    assert cls.__doc__ == "A one-shot cancellation flag that can be tripped from another Python thread."
    assert cls.__text_signature__ == "()"
    assert cls.cancel.__doc__ is None and cls.cancel.__text_signature__ == "($self)"
    for args, kwargs in [((1,), {}), ((), {"cancelled": True})]:
        with pytest.raises(TypeError):
            cls(*args, **kwargs)
    with pytest.raises(TypeError):
        class Sub(cls):  # final type
            pass
    t = cls()
    with pytest.raises(AttributeError):
        t.other = 1
    with pytest.raises(AttributeError):
        t.is_cancelled = True
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(t)
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        t.cancel(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        t.check(x=1)
