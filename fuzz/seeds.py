#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is laid out as its target reads an input (see the comment at the top
of each fuzz_<target>.cpp). Run it again after changing a layout; the fuzzers
grow their own corpora elsewhere (fuzz/run.sh keeps them out of the tree).
"""
import base64
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def short(text: bytes) -> bytes:
    assert len(text) < 256
    return bytes([len(text)]) + text


def write(target: str, seeds: dict) -> None:
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def http() -> dict:
    # flags: 1 sessions, 2 auto-start, 4 no parameters, 8 realm, 16 handler fails,
    # 32 echo, 64 small limits; then the piece pattern.
    call = b"GET /make_call=+79998877666 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"
    auth = base64.b64encode(b"user:secret")
    return {
        "call": b"\x00\x00" + call,
        "call_in_pieces": b"\x00\x07" + call,
        "usage": b"\x20\x00GET / HTTP/1.0\r\n\r\n",
        "query": b"\x20\x03GET /make_call=1?a=1&b=%41+c&&d HTTP/1.1\r\nHost: h\r\n\r\n",
        "absolute_uri": b"\x20\x00GET http://example.test:8080/dir/doc.txt#frag HTTP/1.1\r\n\r\n",
        "star": b"\x00\x00HEAD * HTTP/1.1\r\n\r\n",
        "post_length": b"\x20\x05POST /form HTTP/1.1\r\nContent-Length: 7\r\n\r\nx=1&y=2",
        "post_until_close": b"\x20\x00POST /form HTTP/1.0\r\n\r\nname=value&other",
        "basic": b"\x28\x00GET /make_call=5 HTTP/1.1\r\nAuthorization: Basic " + auth + b"\r\n\r\n",
        "realm": b"\x08\x00GET /make_call=5 HTTP/1.1\r\n\r\n",
        "other_scheme": b"\x00\x00GET / HTTP/1.1\r\nAuthorization: Digest abc\r\n\r\n",
        "cookies": b"\x21\x00GET / HTTP/1.1\r\nCookie: IDHTTPSESSIONID=FUZZSESSION0001; a=b; $Path=/x\r\n"
                   b"Cookie: c=\"quoted; value\"; $Domain=example.test\r\n\r\n",
        "auto_session": b"\x23\x02GET / HTTP/1.1\r\nCookie: IDHTTPSESSIONID=unknown\r\n\r\n",
        "continued_header": b"\x20\x00GET / HTTP/1.1\r\nHost: a\r\n  b\r\nX-Long: one\r\n\ttwo\r\n\r\n",
        "other_method": b"\x00\x00OPTIONS /x HTTP/1.1\r\n\r\n",
        "no_blank": b"\x00\x00GET\r\n",
        "small_limits": b"\x40\x00GET /aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa HTTP/1.1\r\n\r\n",
        "failing_handler": b"\x10\x00GET /make_call=1 HTTP/1.1\r\n\r\n",
        "bare_lf": b"\x00\x00GET /make_call=2 HTTP/1.1\nHost: x\n\n",
        "backslashes": b"\x20\x00GET \\dir\\make_call=3 HTTP/1.1\r\n\r\n",
        # Bracketed IPv6 hosts, for the Host and Origin rules.
        "ipv6_host": b"\x00\x00GET /make_call=4 HTTP/1.1\r\nHost: [::1]:8080\r\nSec-Fetch-Site: same-origin\r\n"
                     b"Origin: http://[::1]:8080\r\n\r\n",
        "ipv6_host_forms": b"\x20\x00GET / HTTP/1.1\r\nHost: [0:0::FFFF:127.0.0.1]\r\n"
                           b"Referer: http://[2001:DB8::1]:80/p\r\nOrigin: http://[::1]:3000\r\n\r\n",
        "ipv6_absolute_uri": b"\x20\x00GET http://[2001:db8::1]:8080/make_call=5 HTTP/1.1\r\n\r\n",
        # Built requests (flag 128): path, host, user, password, cookie name and value,
        # a parameter count and the raw parameters.
        "built": b"\x80\x00" + short(b"dir/make_call=1") + short(b"127.0.0.1:8080") + short(b"user")
                 + short(b"se:cr et") + short(b"sid") + short(b"v.1") + b"\x02" + short(b"a=b") + short(b"c d&e"),
        "built_ipv6": b"\x80\x00" + short(b"make_call=6") + short(b"[fe80::1:2]:8080") + short(b"u") + short(b"p")
                      + short(b"") + short(b"") + b"\x00",
        "built_sessions": b"\x83\x09" + short(b"") + short(b"") + short(b"") + short(b"") + short(b"IDHTTPSESSIONID")
                          + short(b"FUZZSESSION0001") + b"\x01" + short(b"%+"),
    }


def header_list() -> dict:
    # settings, wrap width + 2, then operations: 0 add, 1 set, 2 value, 3 name/value at,
    # 4 collect, 5 remove continuations, 6 wrap, 7 replace wrapped, 8 wrap text, 9 delete.
    def ops(*parts):
        return b"".join(parts)
    return {
        "add_and_read": b"\x00\x50" + ops(b"\x00", short(b"Host: example.test"), b"\x00", short(b" continued"),
                                        b"\x02", short(b"host"), b"\x03\x00"),
        "set_and_collect": b"\x04\x50" + ops(b"\x01", short(b"Cookie"), short(b"a=b"), b"\x00", short(b"Cookie: c=d"),
                                           b"\x04", short(b"cookie"), b"\x01", short(b"Cookie"), short(b"")),
        "wrap_long": b"\x00\x16" + ops(b"\x01", short(b"X-Long"), short(b"alpha beta gamma delta epsilon zeta eta"),
                                     b"\x06", short(b"one two \"three four\" five six seven"),
                                     b"\x07\x00", short(b"Name: a b c d e f g h i j k l m n o p")),
        "wrap_text": b"\x00\x50" + ops(b"\x08", short(b"a, b, c, d; e=\"f, g\", h"), short(b"\r\n "), short(b",;"), b"\x08"),
        "separators": b"\x18\x50" + ops(b"\x00", short(b"Name : value"), b"\x02", short(b"Name"), b"\x05\x00", b"\x09\x00"),
    }


def base64_decoder() -> dict:
    def seed(a, b, size, text):
        return bytes([a, b, size]) + text
    return {
        "plain": seed(0, 0, 7, base64.b64encode(b"user:secret")),
        "lines": seed(3, 9, 2, base64.encodebytes(bytes(range(200)))),
        "crlf_split": seed(1, 2, 0, b"QUJD\r\nREVG\r\nR0g="),
        "padding": seed(5, 6, 3, b"QQ==QUI=QUJD"),
        "bad_char": seed(0, 4, 1, b"QUJD!REVG"),
        "short_tail": seed(0, 0, 0, b"QUJDR"),
    }


def uu_decoder() -> dict:
    def seed(xx, a, b, name, text):
        return bytes([xx, a, b]) + short(name) + text
    uu = b"begin 644 f.txt\r\n#86)C\r\n`\r\nend\r\n"
    xx = b"begin 644 f.txt\r\n1MK7X\r\n+\r\nend\r\n"
    table = (b"table\r\n`!\"#$%&'()*+,-./0123456789:;<=>?\r\n@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_\r\n"
             b"begin 600 t\r\n#86)C\r\n`\r\nend\r\n")
    return {
        "uu": seed(0, 0, 3, b"f.txt", uu),
        "xx": seed(1, 5, 0, b"f.txt", xx),
        "table": seed(0, 1, 2, b"t", table),
        "bad_mode": seed(0, 0, 0, b"x", b"begin 6x4 name\r\n#86)C\r\n`\r\nend\r\n"),
        "long_mode": seed(0, 3, 3, b"x", b"begin 06444 name\r\n`\r\nend\r\n"),
        "no_begin": seed(0, 0, 0, b"x", b"hello\r\nworld\r\n"),
        "data": seed(0, 7, 11, b"data.bin", bytes(range(256))),
    }


def telnet() -> dict:
    IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
    def seed(pattern, terminal, data):
        return bytes([pattern]) + short(terminal) + bytes(data)
    return {
        "negotiation": seed(1, b"dumb", [IAC, DO, 24, IAC, WILL, 1, IAC, DO, 1, IAC, WONT, 1, IAC, DONT, 1,
                                         IAC, WILL, 25, IAC, DO, 31, IAC, WILL, 3]),
        "terminal_type": seed(2, b"vt100", [IAC, SB, 24, 1, IAC, SE] + list(b"login: ")),
        "escaped_iac": seed(3, b"", list(b"a") + [IAC, IAC] + list(b"b\r\n")),
        "split_sub": seed(5, b"xterm", [IAC, SB, 24, 1, IAC, SB, 24, 1, IAC, SE, IAC, SB, IAC, 7]),
        "sub_with_iac": seed(0, b"ansi", [IAC, SB, 24, IAC, IAC, 1, IAC, SE, IAC, 241, IAC, 249]),
        "text": seed(0, b"dumb", list(b"Welcome\r\nHookOn\r\nOK\r\n")),
    }


def settings() -> dict:
    def seed(section, key, text):
        return short(section) + short(key) + text
    base = b"[Telnet]\r\nHost=127.0.0.1\r\nPort=50600\r\nDelay=200\r\n[HTTP]\r\nPort=8080\r\n"
    return {
        "bridge": seed(b"Telnet", b"Host", base),
        "hex_and_quotes": seed(b"HTTP", b"Port", b"[http]\nport = 0x1F90 \n[Telnet]\nHost=\"  spaced  \"\nPort='$C5C8'\n"),
        "comments_bom": seed(b"Telnet", b"Delay", b"\xEF\xBB\xBF; comment\r\n  [ Telnet ]  \r\n;Delay=1\r\nDelay=\r\n"),
        "repeated": seed(b"A", b"k", b"[A]\nk=1\nk=2\n[A]\nk=3\n[B\nk=4\n"),
        "cr_only": seed(b"HTTP", b"Port", b"[HTTP]\rPort=-12\r[Telnet]\rPort=+7\r"),
    }


def str_to_int() -> dict:
    return {name: text for name, text in {
        "decimal": b"8080",
        "negative": b"-2147483648",
        "too_big": b"2147483648",
        "hex_dollar": b"$FFFFFFFF",
        "hex_0x": b" \t0x1F90",
        "hex_x": b"-xA",
        "signed_hex": b"+$7fffffff",
        "trailing": b"12 ",
        "empty_sign": b"-",
        "bytes": struct.pack("<i", -123456),
    }.items()}


def main() -> None:
    write("fuzz_http_request", http())
    write("fuzz_header_list", header_list())
    write("fuzz_base64_decoder", base64_decoder())
    write("fuzz_uu_decoder", uu_decoder())
    write("fuzz_telnet_filter", telnet())
    write("fuzz_settings", settings())
    write("fuzz_str_to_int", str_to_int())


if __name__ == "__main__":
    main()
