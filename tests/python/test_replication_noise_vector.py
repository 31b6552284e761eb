"""The published test vector of Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s (no
prologue, empty handshake payloads), reproduced by an independent Noise
implementation (the noiseprotocol package). The C++ suite checks the
replication layer's own handshake against the same bytes
(tests/replication/test_noise.cpp), so both agree with each other through
the vector."""

import pytest
from noise.connection import Keypair, NoiseConnection

NAME = b"Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s"
INIT_EPHEMERAL = bytes.fromhex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f")
RESP_EPHEMERAL = bytes.fromhex("4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60")
PSK = bytes.fromhex("2176657279736563726574766572797365637265747665727973656372657421")
MSG0 = "358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd16625429e02e0aff3585ba34213b02ce0584b1"
MSG1 = "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484667e40f02cbf3aba406c8b3556958221ef"
MSG2 = "45229f0fb23ccd92b0554c5be976ab8ccecf5f1e7503af4c5a1e4e45d35dd5"
MSG3 = "fcf39b68313e893f9682801d60aee12337d52a64661af37a0366b7924d1657"


def side(initiator, ephemeral):
    conn = NoiseConnection.from_name(NAME)
    conn.set_psks(PSK)
    conn.set_keypair_from_private_bytes(Keypair.EPHEMERAL, ephemeral)
    if initiator:
        conn.set_as_initiator()
    else:
        conn.set_as_responder()
    conn.start_handshake()
    return conn


# The fixed ephemerals are what a test vector needs; the library warns about them.
@pytest.mark.filterwarnings("ignore:One of ephemeral keypairs is already set")
def test_independent_implementation_reproduces_the_vector():
    a = side(True, INIT_EPHEMERAL)
    b = side(False, RESP_EPHEMERAL)
    first = a.write_message()
    assert first.hex() == MSG0
    assert b.read_message(first) == b""
    second = b.write_message()
    assert second.hex() == MSG1
    assert a.read_message(second) == b""
    assert a.handshake_finished and b.handshake_finished
    sealed = a.encrypt(b"yellowsubmarine")
    assert sealed.hex() == MSG2
    assert b.decrypt(sealed) == b"yellowsubmarine"
    reply = b.encrypt(b"submarineyellow")
    assert reply.hex() == MSG3
    assert a.decrypt(reply) == b"submarineyellow"
