#!/usr/bin/python3
"""An independent Noise peer for the room handshake interoperability test.

Usage: noise_peer.py initiator|responder PSK_HEX PROLOGUE_HEX [PAYLOAD3_HEX]

Speaks one line per message on stdin/stdout, hex-encoded:
  out "S <static public key>" first;
  handshake messages as "M <message>" both ways; the responder prints the
  payload of message 3 as "P <payload>";
  then "DONE", after which "E <plaintext>" answers "C <ciphertext>" and
  "D <ciphertext>" answers "T <plaintext>"; "Q" quits.
Any failure prints "FAIL <what>" and exits with status 1.
"""
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def fail(what):
    say("FAIL " + what)
    sys.exit(1)


def hear(tag):
    line = sys.stdin.readline().strip()
    if line in ("Q", ""):  # the test is done with us
        sys.exit(0)
    if not line.startswith(tag + " ") and line != tag:
        fail("expected " + tag)
    return bytes.fromhex(line[len(tag) + 1:])


def main():
    role, psk, prologue = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    payload3 = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else b""
    dh = X25519DH()
    static = dh.generate_keypair()
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    pattern = PSKPatternModifier(3).modify(XXHandshakePattern())
    initiator = role == "initiator"
    state.initialize(pattern, initiator, prologue, s=static, psks=(psk,))
    if state.protocol_name != "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s":
        fail("protocol " + state.protocol_name)
    say("S " + static.public.data.hex())

    def write(payload):
        buf = bytearray()
        result = state.write_message(payload, buf)
        say("M " + bytes(buf).hex())
        return result

    def read(stage):
        msg = hear("M")
        buf = bytearray()
        try:
            result = state.read_message(msg, buf)
        except Exception:  # the library raises several types for a bad message
            fail(stage)
        return result, bytes(buf)

    if initiator:
        write(b"")
        read("message 2")
        send, receive = write(payload3)
    else:
        read("message 1")
        write(b"")
        (c1, c2), payload = read("message 3")
        say("P " + payload.hex())
        send, receive = c2, c1
    say("DONE")
    for line in sys.stdin:
        line = line.strip()
        if line == "Q":
            return
        data = bytes.fromhex(line[2:])
        if line.startswith("E "):
            say("C " + send.encrypt_with_ad(b"", data).hex())
        elif line.startswith("D "):
            try:
                say("T " + receive.decrypt_with_ad(b"", data).hex())
            except Exception:
                fail("transport")
        else:
            fail("command")


if __name__ == "__main__":
    main()
