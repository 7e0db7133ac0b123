#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus under fuzz/corpus/.

Every encrypted seed is made with the openssl command line, a second
implementation, never with the code under test: AES-128-CBC under the
harness peer's fixed session key (kPeerKey, kPeerIV in Harness.cpp) and
RSAES-OAEP (SHA-1) under the fixed public key in fuzz/keys/.

The second key pair in corpus/key_file (library_*.key) was written by the
library's own saveKey; it is kept as it is and not regenerated here.

Run from anywhere: python3 fuzz/make_seeds.py
"""
import os
import pathlib
import subprocess
import tempfile

FUZZ = pathlib.Path(__file__).resolve().parent
CORPUS = FUZZ / "corpus"
PUBLIC_KEY = FUZZ / "keys" / "public.key"
PRIVATE_KEY = FUZZ / "keys" / "private.key"

# Must match kPeerKey and kPeerIV in Harness.cpp.
PEER_KEY = bytes.fromhex("00112233445566778899aabbccddeeff")
PEER_IV = bytes.fromhex("20000102030405060708090a0b0c0d0e")

# Mode bytes of the targets that have modes.
RAW, FRAMED = b"\x00", b"\x01"
ENC_RAW, ENC_LENGTH_TEXT, ENC_VALID, ENC_RAW_BODY, ENC_TRUNCATED = (bytes([i]) for i in range(5))


def openssl(*args, data=b""):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def aes(plaintext):
    return openssl("enc", "-aes-128-cbc", "-K", PEER_KEY.hex(), "-iv", PEER_IV.hex(), data=plaintext)


def encrypted_frame(message):
    body = aes(message)
    return aes(str(len(body)).encode()) + body


def oaep(plaintext, public_key=PUBLIC_KEY):
    return openssl("pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", str(public_key),
                   "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1",
                   "-pkeyopt", "rsa_mgf1_md:sha1", data=plaintext)


def modulus(public_key=PUBLIC_KEY):
    text = openssl("rsa", "-pubin", "-inform", "DER", "-in", str(public_key), "-noout", "-modulus").decode()
    return int(text.strip().split("=", 1)[1], 16)


def fresh_modulus(bits):
    private = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
                      "-pkeyopt", "rsa_keygen_pubexp:17", "-outform", "DER")
    text = openssl("rsa", "-inform", "DER", "-noout", "-modulus", data=private).decode()
    return int(text.strip().split("=", 1)[1], 16)


def plain_frame(payload):
    return str(len(payload)).encode() + b"\0" + payload


def key_text(n, e):
    return f"{n}. {e}.".encode()


# Minimal DER, for key files that no tool writes.
def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def der_int(value):
    raw = value.to_bytes(value.bit_length() // 8 + 1, "big")
    return der(0x02, raw)


RSA_ALGORITHM = der(0x30, der(0x06, bytes.fromhex("2a864886f70d010101")) + der(0x05, b""))


def public_key_der(n, e):
    return der(0x30, RSA_ALGORITHM + der(0x03, b"\0" + der(0x30, der_int(n) + der_int(e))))


def private_key_der(numbers):
    inner = der(0x30, der_int(0) + b"".join(der_int(v) for v in numbers))
    return der(0x30, der_int(0) + RSA_ALGORITHM + der(0x04, inner))


def private_numbers(private_key):
    # n, e, d, p, q, dp, dq, qinv from openssl's text dump.
    text = openssl("pkey", "-inform", "DER", "-in", str(private_key), "-noout", "-text").decode()
    names = ["modulus", "publicExponent", "privateExponent", "prime1", "prime2",
             "exponent1", "exponent2", "coefficient"]
    values, current, digits = {}, None, ""
    for line in text.splitlines():
        head = line.split(":")[0].strip()
        if head in names and not line.startswith(" "):
            if current:
                values[current] = int(digits, 16)
            current, digits = head, ""
            if head == "publicExponent":
                values[head] = int(line.split()[1])
                current = None
        elif current and line.startswith(" "):
            digits += line.strip().replace(":", "")
    if current:
        values[current] = int(digits, 16)
    return [values[name] for name in names]


# Seeds that come out different on every run (fresh keys, OAEP's random seed)
# are written only when missing, so that a rerun leaves the corpus alone.
RANDOM_SEEDS = {"framed_512_bit_key", "framed_2048_bit_key", "private_512_bits", "raw_real_block",
                "raw_real_block_then_frame", "raw_block_for_another_key"}


def write(target, name, data):
    path = CORPUS / target / name
    if name in RANDOM_SEEDS and path.exists():
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def plain_frame_seeds():
    n = modulus()
    seeds = {
        "empty_message": b"0\0",
        "hello": b"5\0hello",
        "zero_bytes_in_payload": plain_frame(b"a\0b\0\0c"),
        "leading_zeros": b"0005\0hello",
        "two_frames": b"5\0hello3\0abc",
        "frame_then_raw_block": b"5\0hello" + bytes(range(128)),
        "public_key_message": plain_frame(key_text(n, 17)),
        "digits_then_text": b"5xyz\0hello",
        "truncated_payload": b"10\0abc",
        "no_terminator": b"12345678901",
        "empty_header": b"\0abc",
        "negative_length": b"-1\0x",
        "above_limit": b"65537\0",
        "largest_length": b"2147483647\0",
        "ten_nines": b"9999999999\0",
    }
    for name, data in seeds.items():
        write("plain_frame", name, data)


def public_key_seeds():
    n = modulus()
    seeds = {
        "framed_real_key": FRAMED + key_text(n, 17),
        "raw_real_key": RAW + plain_frame(key_text(n, 17)),
        "framed_even_modulus": FRAMED + key_text(n - 1, 17),
        "framed_exponent_one": FRAMED + key_text(n, 1),
        "framed_one_number": FRAMED + f"{n}.".encode(),
        "framed_no_number": FRAMED + b"no key here",
        "framed_empty": FRAMED,
        "framed_no_full_stops": FRAMED + f"{n} 17".encode(),
        "framed_hex": FRAMED + f"{n:x}h 11h".encode(),
        "framed_negative": FRAMED + key_text(-n, 17),
        "raw_connection_closed": RAW,
        # Valid keys of other sizes: accepted, but no 128-byte block fits them.
        "framed_512_bit_key": FRAMED + key_text(fresh_modulus(512), 17),
        "framed_2048_bit_key": FRAMED + key_text(fresh_modulus(2048), 17),
    }
    for name, data in seeds.items():
        write("public_key", name, data)


def encrypted_frame_seeds():
    seeds = {
        "valid_empty": ENC_VALID,
        "valid_exit": ENC_VALID + b"exit",
        "valid_test": ENC_VALID + b"test",
        "valid_15_bytes": ENC_VALID + b"x" * 15,
        "valid_16_bytes": ENC_VALID + b"y" * 16,
        "valid_zero_bytes": ENC_VALID + b"a\0b\0",
        "valid_100_bytes": ENC_VALID + bytes(range(100)),
        # The worked example: the empty message is 32 bytes on the wire.
        "raw_empty_message": ENC_RAW + encrypted_frame(b""),
        "raw_hello": ENC_RAW + encrypted_frame(b"hello"),
        "raw_16_bytes": ENC_RAW + encrypted_frame(b"z" * 16),
        "raw_two_frames": ENC_RAW + encrypted_frame(b"one") + encrypted_frame(b"two"),
        "raw_bad_length_padding": ENC_RAW + bytes(32),
        "raw_length_block_only": ENC_RAW + aes(b"16"),
    }
    texts = {"16": b"16", "leading_blank": b" 16", "zero": b"0", "negative": b"-16", "not_multiple": b"17",
             "largest": b"2147483632", "above_signed": b"2147483648", "eleven_digits": b"99999999999",
             "empty": b"", "sixteen_digits": b"1234567890123456", "digits_then_text": b"32abc",
             "tab_first": b"\t16"}
    for name, text in texts.items():
        seeds["length_text_" + name] = ENC_LENGTH_TEXT + bytes([len(text)]) + text + aes(b"body")
    seeds["raw_body_16"] = ENC_RAW_BODY + aes(b"sixteen")
    seeds["raw_body_empty"] = ENC_RAW_BODY
    seeds["raw_body_15"] = ENC_RAW_BODY + bytes(15)
    seeds["raw_body_bad_padding"] = ENC_RAW_BODY + bytes(range(32))
    for cut in (0, 16, 128, 255):
        seeds[f"truncated_at_{cut}"] = ENC_TRUNCATED + bytes([cut]) + b"hello, truncated"
    for name, data in seeds.items():
        write("encrypted_frame", name, data)


def session_key_seeds():
    key_and_iv = PEER_KEY + b" " + PEER_IV
    library_public = CORPUS / "key_file" / "library_public.key"
    seeds = {
        "raw_real_block": RAW + oaep(key_and_iv),
        "raw_real_block_then_frame": RAW + oaep(key_and_iv) + encrypted_frame(b"after the block"),
        "raw_block_for_another_key": RAW + oaep(key_and_iv, library_public),
        "raw_short_block": RAW + bytes(127),
        "raw_all_ones": RAW + b"\xff" * 128,
        "raw_zeros": RAW + bytes(128),
        "wrapped_33_bytes": FRAMED + key_and_iv,
        "wrapped_blanks_and_zeros": FRAMED + b" \0" * 8 + b" " + b"\0 " * 8,
        "wrapped_32_bytes": FRAMED + bytes(32),
        "wrapped_86_bytes": FRAMED + bytes(range(86)),
        "wrapped_empty": FRAMED,
    }
    for name, data in seeds.items():
        write("session_key", name, data)


def config_seeds():
    seeds = {
        "two_lines": b"bind-ip=127.0.0.1\nport=5000\n",
        "port_first": b"port=5000\nbind-ip=127.0.0.1\n",
        "no_final_line_end": b"bind-ip=127.0.0.1\nport=5000",
        "blanks_around_equals": b"bind-ip = 127.0.0.1\nport = 5000\n",
        "spaced_key": b"bind - ip=127.0.0.1\nport=5000\n",
        "capital_key": b"bind-ip=127.0.0.1\nPort=5000\n",
        "empty": b"",
        "only_address": b"bind-ip=127.0.0.1\n",
        "port_zero": b"bind-ip=127.0.0.1\nport=0\n",
        "port_negative": b"bind-ip=127.0.0.1\nport=-1\n",
        "port_too_large": b"bind-ip=127.0.0.1\nport=70000\n",
        "port_twice": b"bind-ip=127.0.0.1\nport=5000\nport=6000\n",
        "unknown_entry_first": b"mode=fast\nbind-ip=127.0.0.1\nport=5000\n",
        "unknown_entry_last": b"bind-ip=127.0.0.1\nport=5000\nmode=fast\n",
        "comment_after_port": b"port=5000 # the port\nbind-ip=127.0.0.1\n",
        "crlf_line_ends": b"bind-ip=127.0.0.1\r\nport=5000\r\n",
        "port_not_a_number": b"bind-ip=127.0.0.1\nport=abc\n",
        "port_overflows": b"bind-ip=127.0.0.1\nport=99999999999\n",
        "empty_address_value": b"bind-ip=\n127.0.0.1\nport=5000\n",
        "empty_port_then_entry": b"port=\nbind-ip=127.0.0.1\n",
        "tab_in_key": b"bind-ip\t=127.0.0.1\nport=5000\n",
        "no_equals": b"bind-ip 127.0.0.1 port 5000",
        "memory_limit": b"bind-ip=127.0.0.1\nport=5000\nmessage-memory-limit=167772160\n",
        "memory_limit_with_unit": b"bind-ip=127.0.0.1\nport=5000\nmessage-memory-limit=8G\n",
        "replay_store_uri_with_equals":
            b"bind-ip = 127.0.0.1\nreplay-store = postgresql:///securesocket?host=/run/postgresql&port=5433\n"
            b"port = 5000\n",
    }
    for name, data in seeds.items():
        write("config", name, data)


def key_file_seeds():
    public = PUBLIC_KEY.read_bytes()
    private = PRIVATE_KEY.read_bytes()
    n, e, d, p, q, dp, dq, qinv = private_numbers(PRIVATE_KEY)
    with tempfile.TemporaryDirectory() as scratch:
        pkcs1 = pathlib.Path(scratch) / "pkcs1.der"
        openssl("rsa", "-inform", "DER", "-in", str(PRIVATE_KEY), "-outform", "DER", "-traditional",
                "-out", str(pkcs1))
        traditional = pkcs1.read_bytes()
        small = pathlib.Path(scratch) / "small.der"
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512", "-pkeyopt",
                "rsa_keygen_pubexp:17", "-outform", "DER", "-out", str(small))
        small_pkcs8 = openssl("pkcs8", "-topk8", "-nocrypt", "-inform", "DER", "-outform", "DER",
                              data=small.read_bytes())
    seeds = {
        "public": public,
        "private": private,
        "public_rebuilt": public_key_der(n, e),
        "private_rebuilt": private_key_der([n, e, d, p, q, dp, dq, qinv]),
        "private_wrong_coefficient": private_key_der([n, e, d, p, q, dp, dq, qinv + 1]),
        "private_swapped_primes": private_key_der([n, e, d, q, p, dq, dp, qinv]),
        "public_even_modulus": public_key_der(n - 1, e),
        "private_pkcs1_form": traditional,
        "private_512_bits": small_pkcs8,
        "public_truncated": public[:-7],
        "private_truncated": private[: len(private) // 2],
        "public_trailing_byte": public + b"\0",
        "empty": b"",
    }
    for name, data in seeds.items():
        write("key_file", name, data)


def main():
    os.umask(0o022)
    plain_frame_seeds()
    public_key_seeds()
    encrypted_frame_seeds()
    session_key_seeds()
    config_seeds()
    key_file_seeds()


if __name__ == "__main__":
    main()
