#!/usr/bin/env python3
"""Fetches one URL path with http.client and prints what the client made of the answer."""
import http.client
import sys

port, method, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
body = sys.argv[4].encode() if len(sys.argv) > 4 else None
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
conn.request(method, path, body=body)
resp = conn.getresponse()
print(resp.version, resp.status, resp.reason)
for name, value in resp.getheaders():
    print(f"{name}: {value}")
data = resp.read()
print(len(data))
sys.stdout.write(data.decode("latin-1"))
