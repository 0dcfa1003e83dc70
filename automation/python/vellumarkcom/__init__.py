"""Vellumark's automation objects for Python scripts.

    import vellumarkcom
    util = vellumarkcom.CreateObject("VellumarkCOM.VellumarkUtility")
    print(util.About)
    code = util.ExecuteProgram("/bin/true", "", "", True)
    xml, key, code = util.GetPasswordResetRequest("/home/ann/a.vmkv")

Properties read and written as attributes, methods called as methods. A method with
out-arguments answers a tuple: the result first, then the out-arguments in order (a method
that gives only its result answers just that). A member that fails raises ComError with
the object's .description and .source.

The package loads libvellumarkcom.so from the folder above its own and needs nothing built
against Python.
"""

import ctypes
import os

__all__ = ["CreateObject", "ComError", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"]

_VT_EMPTY, _VT_I4, _VT_BSTR, _VT_BOOL = 0, 3, 8, 11
_METHOD, _GET, _PUT = 1, 2, 4
E_FAIL = -2147467259


class _Value(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("number", ctypes.c_int32), ("text", ctypes.c_void_p)]


class ComError(Exception):
    """A failed call: hresult, and for E_FAIL the object's description and source."""

    def __init__(self, hresult, description="", source=""):
        self.hresult = hresult
        self.description = description
        self.source = source
        super().__init__("0x%08X %s" % (hresult & 0xFFFFFFFF, description or ""))


def _library_path():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(os.path.dirname(os.path.dirname(here)), "libvellumarkcom.so")


_lib = ctypes.CDLL(_library_path())
_lib.VmkComCreateObject.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
_lib.VmkComCreateObject.restype = ctypes.c_int32
_lib.VmkComRelease.argtypes = [ctypes.c_void_p]
_lib.VmkComRelease.restype = ctypes.c_uint32
_lib.VmkComMemberCount.argtypes = [ctypes.c_void_p]
_lib.VmkComMemberCount.restype = ctypes.c_int32
_lib.VmkComMember.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_char_p),
                              ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_int32),
                              ctypes.POINTER(ctypes.c_char_p)]
_lib.VmkComMember.restype = ctypes.c_int32
_lib.VmkComInvoke.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.POINTER(_Value),
                              ctypes.c_int32, ctypes.POINTER(_Value), ctypes.c_int32]
_lib.VmkComInvoke.restype = ctypes.c_int32
_lib.VmkComGetErrorInfo.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
_lib.VmkComGetErrorInfo.restype = ctypes.c_int32
_lib.VmkComFreeText.argtypes = [ctypes.c_void_p]
_lib.VmkComFreeText.restype = None
for _name in ("DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"):
    getattr(_lib, _name).argtypes = []
    getattr(_lib, _name).restype = ctypes.c_int32


def DllCanUnloadNow():
    return _lib.DllCanUnloadNow()


def DllRegisterServer():
    return _lib.DllRegisterServer()


def DllUnregisterServer():
    return _lib.DllUnregisterServer()


def _take_text(pointer):
    if not pointer:
        return ""
    text = ctypes.string_at(pointer).decode("utf-8", "replace")
    _lib.VmkComFreeText(pointer)
    return text


def _raise(hresult):
    description = source = ""
    if hresult == E_FAIL:
        d, s = ctypes.c_void_p(), ctypes.c_void_p()
        if _lib.VmkComGetErrorInfo(ctypes.byref(d), ctypes.byref(s)) == 0:
            description, source = _take_text(d.value), _take_text(s.value)
    raise ComError(hresult, description, source)


def _in_value(kind, value, keep):
    if kind == "s":
        if not isinstance(value, str):
            raise TypeError("a text is expected, not %r" % type(value).__name__)
        data = ctypes.create_string_buffer(value.encode("utf-8"))
        keep.append(data)
        return _Value(_VT_BSTR, 0, ctypes.cast(data, ctypes.c_void_p))
    if kind == "b":
        return _Value(_VT_BOOL, -1 if value else 0, None)
    return _Value(_VT_I4, int(value), None)


def _out_value(kind, value):
    if value.type == _VT_BSTR:
        return _take_text(value.text)
    if value.type == _VT_BOOL:
        return value.number != 0
    if value.type == _VT_I4:
        return value.number
    return "" if kind == "s" else None


class _Member:
    def __init__(self, dispid, kind, signature):
        self.dispid = dispid
        self.kind = kind
        self.ins, self.outs = signature.split(">")


class _Object:
    def __init__(self, handle):
        members = {}
        for i in range(_lib.VmkComMemberCount(handle)):
            name, dispid, kind, signature = ctypes.c_char_p(), ctypes.c_int32(), ctypes.c_int32(), ctypes.c_char_p()
            _lib.VmkComMember(handle, i, ctypes.byref(name), ctypes.byref(dispid), ctypes.byref(kind),
                              ctypes.byref(signature))
            key = name.value.decode().lower()
            members.setdefault(key, {})[kind.value] = _Member(dispid.value, kind.value, signature.value.decode())
        object.__setattr__(self, "_handle", handle)
        object.__setattr__(self, "_members", members)

    def _invoke(self, member, args):
        if len(args) != len(member.ins):
            raise TypeError("%d arguments expected, %d given" % (len(member.ins), len(args)))
        keep = []
        ins = (_Value * max(1, len(args)))(*[_in_value(k, a, keep) for k, a in zip(member.ins, args)])
        outs = (_Value * max(1, len(member.outs)))()
        if not self._handle:
            raise ComError(-2147467261, "The object was released.")
        hr = _lib.VmkComInvoke(self._handle, member.dispid, member.kind, ins, len(args), outs, len(member.outs))
        if hr < 0:
            _raise(hr)
        values = [_out_value(k, outs[i]) for i, k in enumerate(member.outs)]
        if not values:
            return None
        if len(values) == 1:
            return values[0]
        return tuple([values[-1]] + values[:-1])

    def __getattr__(self, name):
        kinds = self._members.get(name.lower())
        if not kinds:
            raise AttributeError(name)
        if _GET in kinds:
            return self._invoke(kinds[_GET], ())
        if _METHOD in kinds:
            member = kinds[_METHOD]
            return lambda *args: self._invoke(member, args)
        raise AttributeError("%s can only be written" % name)

    def __setattr__(self, name, value):
        kinds = self._members.get(name.lower())
        if not kinds or _PUT not in kinds:
            raise AttributeError("%s cannot be written" % name)
        self._invoke(kinds[_PUT], (value,))

    def __dir__(self):
        return sorted(self._members)

    def Release(self):
        """Drops the object now instead of when Python collects it."""
        if self._handle:
            _lib.VmkComRelease(self._handle)
            object.__setattr__(self, "_handle", None)

    def __del__(self):
        try:
            self.Release()
        except Exception:
            pass


def CreateObject(progid):
    """The object of a registered ProgID, as a script's CreateObject makes it."""
    handle = ctypes.c_void_p()
    hr = _lib.VmkComCreateObject(progid.encode("utf-8"), ctypes.byref(handle))
    if hr < 0:
        _raise(hr)
    return _Object(handle.value)
