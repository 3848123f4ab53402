#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into corpus/<target>/: small inputs that reach each
target's paths, in the input layout each target's source describes. Run again after a layout
changes; the fuzzers grow their own corpora from these."""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
H = "0123456789abcdef" * 4


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def deflate():
    write("deflate", "empty", b"")
    write("deflate", "text", b"\x00" + b"hello hello hello, deflate " * 20)
    write("deflate", "json", b"\x00" + (b'{"p":"a/b/c.txt","e":{"Key":"k1","Size":5,"Hash":"' + H.encode() + b'"}},') * 30)
    write("deflate", "bytes", b"\x00" + bytes(range(256)) * 3)
    write("deflate", "repeated", b"\x03\x0a" + b'{"node":"n","name":"x.txt","size":12},')
    write("deflate", "repeated-random", b"\x07\x13" + bytes((i * 7919) % 251 for i in range(300)))
    write("deflate", "huffman", b"H\x01\x1d\x0e" + bytes([200, 201, 130, 255, 0, 0, 140, 250] * 36))
    write("deflate", "huffman-one", b"H\x00\x10\x03" + bytes([0] * 15 + [255]))


def names():
    lines = ["CON", "con.txt", "Nul .tar.gz", "COM1", "lpt\u00b9.doc", "desktop.ini", "Desktop.INI",
             "a<b>c:d\"e/f\\g|h?i*j", "trailing. ", "dots...", "   ", "", "tab\there", "\u00e9t\u00e9.txt",
             "emoji \U0001F600.png", "Name (2).txt", "name.txt", "NAME.TXT", ".profile", "ok"]
    body = b"".join(b"\x00" + l.encode() + b"\n" for l in lines)
    write("names", "legal-and-not", b"\x05\x00\xf0" + body)
    write("names", "long", b"\x01\x00\x14" + b"\x0e" + b"abcdefghij" * 3 + b".extension\n" + b"\x0e" + b"abcdefghij" * 3 + b".extension\n")
    write("names", "long-ext", b"\x02\x00\x05" + b"\x0c" + b"a.bbbbbbbbbbbbbbbbbbbccc" + b"." + b"c" * 30 + b"\n")
    write("names", "same", b"\x09\x00\xf0" + b"\x00same.txt\n" * 5 + b"\x01same.txt\n" + b"\x00SAME.txt\n")
    write("names", "invalid-utf8", b"\x03\x00\x30" + b"\x00\xff\xfe.txt\n\x00\xed\xa0\x80\n\x00\xc3\n")


CHANGE = '{"node":"n1","parent":"","name":"a.txt","dir":false,"size":5,"mtime":1700000000,"hash":"%s","gone":false}' % H
ENTRY = '{"Key":"mine/n1","Name":"a.txt","Dir":false,"Lazy":false,"Size":5,"MTime":1700000000,"Hash":"%s"}' % H
ROOT = ('{"key":"%s","section":"%s","name":"%s","dir":true,"perm":"write","feed":%s,"rev":"","share":"%s",'
        '"link":"","disk":"","node":"","offline":false}')
STATE = ('{"gen":3,"roots":{"mine":' + ROOT % ("mine", "mine", "Mine", "true", "") + ',"in":' +
         ROOT % ("in", "inbox", "In", "false", "s1") + '},'
         '"feeds":{"mine":{"cursor":"c1","rev":"r","nodes":{"n1":' + CHANGE + '}}},'
         '"lazy":{"in":{"dirs":{"":{"rev":"x","at":5,"open":6,"zz":true,"kids":[' + CHANGE + ']}},"at":1}},'
         '"placed":{"mine/n1":{"p":"Mine/a.txt","e":' + ENTRY + '},"in/d":{"p":"In","e":{"Key":"in/d","Name":"In","Dir":true,"Lazy":true,"Size":0,"MTime":0,"Hash":""}}},'
         '"primed":true,"asked":true,"keep":{"Mine/a.txt":true},"sent":{"Mine/a.txt":{"s":5,"t":7}},"giving":{"in/d":true}}')
LOAD = ('{"root":"in","at":"","dir":{"rev":"y","at":9,"kids":[' + CHANGE + ']},"key":"in/d",'
        '"new":{"in/n1":{"p":"In/a.txt","e":' + ENTRY.replace("mine/n1", "in/n1") + '}}}')


def state():
    write("state", "state", "\x00" + STATE)
    write("state", "state-spaced", "\x00" + STATE.replace(",", ", ").replace(":", " : "))
    write("state", "minimal", '\x00{"roots":{}}')
    write("state", "load", "\x01" + LOAD)
    write("state", "nodes", '\x02,"n1":' + CHANGE + ',"n2":' + CHANGE.replace("n1", "n2"))
    write("state", "placed", '\x02,"mine/n1":{"p":"Mine/a.txt","e":' + ENTRY + '}')
    write("state", "members", "\x04-" + STATE[:-1] + '\n-,"x":1}\n')
    write("state", "members-runs", '\x04-{"roots":{},"feeds":{"mine":{"cursor":"c","rev":"","nodes":{"n0":' + CHANGE +
          '}}},"placed":{"a":{"p":"A","e":' + ENTRY + '}}}\nnmine\t,"n1":' + CHANGE + '\np\t,"b":{"p":"B","e":' + ENTRY + '}\n')
    write("state", "packed-damaged", "\x05" + STATE + "\n\x07\x40")
    write("state", "start", "\x06\x01" + STATE + "\n\x00\x01" + LOAD + "\n" + "\x00\x00" + LOAD + "\n")
    write("state", "start-torn", "\x06\x00" + STATE + "\n\x01\x02" + LOAD + "\n" + LOAD[:40] + "\n\x01")
    write("state", "start-backup", "\x06\x03" + STATE + "\n\x00\x00" + LOAD + "\n")


def api():
    ok = b"\x00"  # status 200
    write("api", "device", b"\x00" + ok + b'{"ID":"d1","Name":"pc","Login":"a","Gone":false,"Wipe":false,"Why":""}\n')
    write("api", "device-gone", b"\x00\x05" + b'{"id":"d1","gone":true,"wipe":true,"why":"lost"}\n')
    write("api", "roots", b"\x01" + ok + b'{"roots":[' + (ROOT % ("mine", "mine", "Mine", "true", "")).encode() + b']}\n')
    write("api", "changes", b"\x02" + ok + b'{"changes":[' + CHANGE.encode() + b'],"cursor":"c2","more":true}\n')
    write("api", "files", b"\x03" + ok + b'{"entries":[' + CHANGE.encode() + b'],"rev":"r"}\n')
    write("api", "usage", b"\x04" + ok + b'{"login":"a","used":10,"quota":100,"usage":{"used":10,"quota":100}}\n')
    write("api", "mkdir", b"\x05" + ok + CHANGE.encode() + b"\n")
    write("api", "conflict", b"\x06\x08" + b'{"exists":false,"now":' + CHANGE.encode() + b'}\n')
    write("api", "error", b"\x07\x0a" + b'{"error":"broken","reset":true}\n')
    write("api", "download", b"\x08\x04" + b"H Content-Range: bytes 10-29/100\nH Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\n" + b"x" * 20 + b"\n")
    write("api", "upload", b"\x09" + ok + CHANGE.encode() + b"\n")
    write("api", "upload-session", b"\x0a" + ok + b'{"offset":0}\n' + b"\x07" + b'{"offset":5}\n' + ok + b"\n" + ok + CHANGE.encode() + b"\n")
    write("api", "upload-retry", b"\x0a" + ok + b'{"offset":8388608}\n' + b"\x0b\n" + ok + CHANGE.encode() + b"\n")


def http_server():
    reqs = {
        "get": "GET /echo?a=1&b=x+y&c=%41 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n",
        "body": "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "chunked": "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n",
        "form": "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\nContent-Length: 11\r\n\r\na=1&b=%20x+",
        "part": "PUT /part/x HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + "z" * 40,
        "pipelined": "GET /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /chunked/a%2Fb HTTP/1.1\r\nHost: x\r\n\r\nGET /short HTTP/1.1\r\n\r\n",
        "expect": "POST /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
        "http10": "GET /echo HTTP/1.0\r\n\r\n",
        "abort": "GET /abort HTTP/1.1\r\nHost: x\r\n\r\n",
        "missing": "DELETE /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "wrong-method": "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
        "bad": "GET\r\n\r\n",
    }
    for k, v in reqs.items():
        write("http_server", k, v)


def server():
    A = b"\x01"  # alice's token
    Bo = b"\x02"  # bob's
    def req(m, p, t, q, body, headers=()):
        return bytes([m, p]) + t + q.encode() + b"\n" + b"".join(b"H " + h.encode() + b"\n" for h in headers) + body.encode() + b"\n"
    write("server", "device", req(0, 0, A, "", ""))
    write("server", "roots", req(0, 2, Bo, "", ""))
    write("server", "changes", req(0, 3, A, "limit=2", "") + req(0, 3, A, "cursor=1&limit=5000", ""))
    write("server", "changes-share", req(0, 3, Bo, "share=$S", ""))
    write("server", "files", req(0, 4, A, "path=docs", "") + req(0, 4, Bo, "link=$L&path=", ""))
    write("server", "mkdir", req(1, 5, A, "", '{"path":"new/dir"}', ["If-None-Match: *"]))
    write("server", "rename", req(1, 6, A, "", '{"from":"top.txt","to":"top2.txt"}') + req(1, 6, A, "", '{"from":"top2.txt","to":"top.txt"}'))
    write("server", "trash", req(1, 7, Bo, "share=$S", '{"path":"a.txt"}', ['If-Match: "' + H + '"']))
    write("server", "me", req(0, 8, A, "", ""))
    write("server", "download", req(0, 9, A, "path=docs/a.txt", "", ["Range: bytes=1-3"]) + req(0, 9, Bo, "share=$S&path=sub/b.bin", "", ["Range: bytes=-10"]))
    write("server", "upload", req(1, 10, A, "path=up.txt", "hello there", ["If-None-Match: *", "Content-Type: application/octet-stream"]))
    write("server", "upload-session", req(0, 10, A, "path=big.bin&upload=u1&total=20", "") +
          req(1, 10, A, "path=big.bin&upload=u1&total=20&offset=0", "0123456789") +
          req(1, 10, A, "path=big.bin&upload=u1&total=20&offset=10&final=1", "abcdefghij") +
          req(2, 10, A, "path=big.bin&upload=u1&total=20", ""))
    write("server", "token", req(1, 1, b"\x00", "", "login=alice&password=pw-alice&name=pc&os=linux",
                                 ["Content-Type: application/x-www-form-urlencoded"]))
    write("server", "connect", req(0, 13, b"\x00", "port=5000&state=x", "") +
          req(1, 13, b"\x00", "", "login=bob&password=pw-bob", ["Content-Type: application/x-www-form-urlencoded"]))
    write("server", "disconnect", req(2, 0, b"\x03", "", ""))
    write("server", "raw", b"\xf0\xf0\x04PATCH\n/api/files/../x\nBearer\n\nH X-KLQ-Node: n\n{}\n")


if __name__ == "__main__":
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    deflate()
    names()
    state()
    api()
    http_server()
    server()
