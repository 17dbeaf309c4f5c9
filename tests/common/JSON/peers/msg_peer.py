"""A message-link peer written from the frame format alone: TLS (anonymous
Diffie-Hellman, as local links use) or plain TCP, frames of a 32-bit
little-endian length, a format byte and CBOR (3) or zlib-compressed CBOR (4).

  msg_peer.py PORT tls|tcp

Script, as the far end of a link whose other end makes the requests:
  1. the request "login" is answered with "ACK", then with "OK";
  2. the request "invite_add" is answered with the error word "denied";
  3. an empty frame (ping) is sent and its empty answer (pong) awaited;
  4. a compressed frame carrying "inf_acc" is checked and its content sent
     back compressed as the request "echo" (tag "py-echo"), whose "OK"
     answer ends the script.
Exit code 0 when every step held; a message on stdout says what did not.
"""
import socket
import ssl
import struct
import sys
import zlib

import cbor2


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            fail("link closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def read_frame(sock):
    (length,) = struct.unpack("<I", recv_exact(sock, 4))
    if length == 0:
        return None, None
    body = recv_exact(sock, length)
    fmt, payload = body[0], body[1:]
    if fmt == 4:
        payload = zlib.decompress(payload)
    elif fmt != 3:
        fail("unexpected format byte %d" % fmt)
    return fmt, cbor2.loads(payload)


def send_packet(sock, packet, compress=False):
    payload = cbor2.dumps(packet)
    fmt = 3
    if compress:
        payload, fmt = zlib.compress(payload), 4
    sock.sendall(struct.pack("<IB", len(payload) + 1, fmt) + payload)


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    if mode == "tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("ADH-AES256-SHA:@SECLEVEL=0")
        sock = ctx.wrap_socket(sock)
        if sock.cipher()[0] != "ADH-AES256-SHA":
            fail("cipher " + str(sock.cipher()))

    fmt, login = read_frame(sock)
    if login.get("cmd") != "login" or login.get("user") != "J\u00fcrgen":
        fail("login request: %r" % login)
    send_packet(sock, {"cmd": "login", "tag": login["tag"], "err": "ACK"})
    send_packet(sock, {"cmd": "login", "tag": login["tag"], "err": "OK", "nid": "n-42", "level": -7})

    fmt, invite = read_frame(sock)
    if invite.get("cmd") != "invite_add":
        fail("invite request: %r" % invite)
    send_packet(sock, {"cmd": "invite_add", "tag": invite["tag"], "err": "denied"})

    sock.sendall(b"\0\0\0\0")
    got_pong = got_big = False
    while not (got_pong and got_big):
        fmt, packet = read_frame(sock)
        if fmt is None:
            got_pong = True
            continue
        if packet.get("cmd") != "inf_acc":
            fail("expected inf_acc: %r" % packet.get("cmd"))
        if fmt != 4:
            fail("a large packet came uncompressed")
        accounts = packet["accounts"]
        if len(accounts) != 300 or accounts[299]["name"] != "node-299" or accounts[5]["big"] != 2**64 - 1:
            fail("inf_acc content")
        got_big = True
        send_packet(sock, {"cmd": "echo", "tag": "py-echo", "data": accounts}, compress=True)

    fmt, answer = read_frame(sock)
    if answer != {"cmd": "echo", "tag": "py-echo", "err": "OK"}:
        fail("echo answer: %r" % answer)
    print("peer done", flush=True)


if __name__ == "__main__":
    main()
