#!/usr/bin/python3
# A minimal DNS responder for the demo's virtual network: every query of type A for a name in the
# reserved ".test" domain is answered with ADDRESS; everything else gets "no such name". It binds ADDRESS
# only, port 53, and runs until it is ended.
#
#   dns_responder.py ADDRESS
import socket
import struct
import sys

address = sys.argv[1]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((address, 53))
answer_ip = socket.inet_aton(address)

while True:
    data, peer = sock.recvfrom(4096)
    if len(data) < 12:
        continue
    ident, flags, qdcount = struct.unpack(">HHH", data[:6])
    if flags & 0x8000 or qdcount != 1:
        continue  # a response, or more than one question: not ours to answer
    # The question: labels up to the zero byte, then type and class.
    at, labels = 12, []
    while at < len(data) and data[at] != 0 and len(labels) < 64:
        length = data[at]
        labels.append(data[at + 1:at + 1 + length])
        at += 1 + length
    if at + 5 > len(data):
        continue
    qtype, qclass = struct.unpack(">HH", data[at + 1:at + 5])
    question = data[12:at + 5]
    name = b".".join(labels).lower()
    known = name.endswith(b".test") or name == b"test"
    rcode = 0 if known else 3
    answers = b""
    if known and qtype == 1 and qclass == 1:
        answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + answer_ip
    header = struct.pack(">HHHHHH", ident, 0x8180 | rcode | (flags & 0x0100), 1, 1 if answers else 0, 0, 0)
    sock.sendto(header + question + answers, peer)
