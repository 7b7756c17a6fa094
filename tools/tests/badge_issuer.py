#!/usr/bin/env python3
"""Test issuer of official badges: writes the vectors the C++ badge tests read.

An issuer independent of the C++ verifier (Python's cryptography on OpenSSL) makes the root,
issuer and sub-issuer keys from fixed test scalars, then appointments, credentials, revocation
lists, bundles and broken variants of each. Signatures use random nonces, so the texts differ
from run to run while what they mean does not.

Usage: badge_issuer.py OUTPUT.json
"""

import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

CRED = "korvane-cred/1"
CRL = "korvane-crl/1"
NOW = 1_700_000_000
DAY = 86_400
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def b64(data, pad=False):
    text = base64.urlsafe_b64encode(data).decode()
    return text if pad else text.rstrip("=")


class Key:
    def __init__(self, scalar):
        self.private = ec.derive_private_key(scalar, ec.SECP256R1())
        self.spki = self.private.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        assert len(self.spki) == 91
        self.kid = hashlib.sha256(self.spki).hexdigest()[:16]

    def sign(self, body):
        return self.private.sign(body, ec.ECDSA(hashes.SHA256()))


ROOT = Key(1)  # the generator point itself: its key id is a fixed, well-known value
ISSUER = Key(2)
SUB_ISSUER = Key(3)
OTHER_ROOT = Key(4)
STRANGER = Key(5)

ACCOUNT = bytes(range(1, 33))
OTHER_ACCOUNT = bytes(range(101, 133))
ISSUER_ACCOUNT = bytes([7] * 32)
SUB_ACCOUNT = bytes([9] * 32)


def body_of(label, fields):
    return "\n".join([label] + [f"{k}={v}" for k, v in fields]).encode()


def token_from(body, signature, pad=False):
    return b64(body, pad) + "." + b64(signature, pad)


def token(label, fields, key):
    body = body_of(label, fields)
    return token_from(body, key.sign(body))


def replace_field(fields, key, value):
    """A copy with `key` set to `value` (appended when absent) or removed when value is None."""
    out = [(k, v) for k, v in fields if k != key or value is not None]
    out = [(k, value if k == key else v) for k, v in out]
    if value is not None and all(k != key for k, _ in fields):
        out.append((key, value))
    return out


def appointment_fields(signer_kid, subject, serial, iat, exp, delegate=None, account=None, name=None):
    fields = [("typ", "issuer"), ("iss", signer_kid), ("sub", b64(subject.spki)), ("iat", str(iat)),
              ("exp", str(exp)), ("serial", serial)]
    if delegate is not None:
        fields.append(("delegate", delegate))
    if account is not None:
        fields.append(("account", b64(account)))
    if name is not None:
        fields.append(("name", name))
    return fields


A0_FIELDS = appointment_fields(ROOT.kid, ISSUER, "A0-city", NOW - 30 * DAY, NOW + 365 * DAY, delegate="1",
                               account=ISSUER_ACCOUNT, name="City Hall")
A1_FIELDS = appointment_fields(ISSUER.kid, SUB_ISSUER, "A1-ward", NOW - 20 * DAY, NOW + 200 * DAY,
                               account=SUB_ACCOUNT, name="Ward Office")
A0_ALONE_FIELDS = replace_field(A0_FIELDS, "delegate", None)


def credential_fields(issuer_kid, exp=NOW + 30 * DAY):
    return [("typ", "official"), ("iss", issuer_kid), ("sub", b64(ACCOUNT)), ("iat", str(NOW - 3600)),
            ("exp", str(exp)), ("serial", "C-0001"), ("name", "Alex Doe"), ("gender", "Female"),
            ("role", "Ranger")]


CRED1_FIELDS = credential_fields(ISSUER.kid)  # signed by the issuer under A0 alone
CRED2_FIELDS = credential_fields(SUB_ISSUER.kid, exp=NOW + 100 * DAY)  # signed by the sub-issuer

A0 = token(CRED, A0_FIELDS, ROOT)
A0_ALONE = token(CRED, A0_ALONE_FIELDS, ROOT)
A1 = token(CRED, A1_FIELDS, ISSUER)
CRED1 = token(CRED, CRED1_FIELDS, ISSUER)
CRED2 = token(CRED, CRED2_FIELDS, SUB_ISSUER)
BUNDLE1 = A0_ALONE + "~" + CRED1
BUNDLE2 = A0 + "~" + A1 + "~" + CRED2


def badge(fields, issuer_name, issuer_serial, chain, bundle):
    f = dict(fields)
    role = f.get("role", "")[:24]
    gender = {"female": "f", "f": "f", "male": "m", "m": "m", "x": "x", "nonbinary": "x",
              "non-binary": "x"}.get(f.get("gender", "").strip().lower())
    return {"name": f["name"][:40], "role": role if role.strip() else "Official", "issuer_id": f["iss"],
            "account": b64(ACCOUNT), "serial": f["serial"], "issuer": issuer_name,
            "issuer_serial": issuer_serial, "bundle": bundle.strip(), "gender": gender,
            "chain_serials": sorted(chain), "expires": int(f["exp"])}


CHAIN1 = ["A0-city", ROOT.kid + ":A0-city"]
CHAIN2 = CHAIN1 + ["A1-ward", ISSUER.kid + ":A1-ward"]


# ---- Signature encodings ----

def der_integer(value):
    raw = value.to_bytes(32, "big").lstrip(b"\0") or b"\0"
    if raw[0] & 0x80:
        raw = b"\0" + raw
    return b"\x02" + bytes([len(raw)]) + raw


def signature_where(key, body, want):
    """Signs until (r, s) satisfies `want`; nonces are random, so a few tries suffice."""
    for _ in range(1000):
        r, s = decode_dss_signature(key.sign(body))
        if want(r, s):
            return r, s
    raise RuntimeError("no signature of the wanted shape")


def signature_variants(key, fields):
    body = body_of(CRED, fields)
    high = 1 << 255
    r, s = signature_where(key, body, lambda r, s: r >= high and s >= high)
    padded = encode_dss_signature(r, s)
    assert padded[3] == 33 and padded[3 + 1 + 33 + 1] == 33  # both integers carry a 0x00 byte
    r2, s2 = signature_where(key, body, lambda r, s: s < P256_ORDER // 2)
    high_s = encode_dss_signature(r2, P256_ORDER - s2)
    content = der_integer(r2) + der_integer(s2)
    long_form = b"\x30\x81" + bytes([len(content)]) + content
    plain = encode_dss_signature(r2, s2)
    return {
        "sig_padded_integers": token_from(body, padded),
        "sig_high_s": token_from(body, high_s),
        "sig_long_form_length": token_from(body, long_form),
        "sig_trailing_byte": token_from(body, plain + b"\0"),
    }


# ---- Grammar and sizes ----

def sized_token(label, fields, key, target):
    """A token of exactly `target` bytes and its fields, grown through a filler field."""
    start = max(0, (target - 97) * 3 // 4 - len(body_of(label, fields)) - 16)
    for n in range(start, target):
        grown = fields + [("pad", "x" * n)]
        body = body_of(label, grown)
        need = target - len(b64(body)) - 1
        if need < 94:
            break
        if need > 96:
            continue
        for _ in range(1000):
            text = token_from(body, key.sign(body))
            if len(text) == target:
                return text, grown
    raise RuntimeError(f"no token of {target} bytes")


def grammar_vectors():
    vectors = []

    def add(name, text, label=CRED, fields=None):
        vectors.append({"name": name, "label": label, "text": text,
                        "fields": None if fields is None else [list(f) for f in fields]})

    def raw(name, body, fields=None, label=CRED, signature=None):
        add(name, token_from(body, signature if signature is not None else ROOT.sign(body)), label, fields)

    basic = [("typ", "issuer"), ("a", "b=c"), ("e", "")]
    basic_body = body_of(CRED, basic)
    raw("basic", basic_body, basic)
    raw("label_only", CRED.encode(), [])
    raw("trailing_line_feed", basic_body + b"\n")
    raw("equals_first", body_of(CRED, [("a", "1")]) + b"\n=x")
    raw("no_equals", body_of(CRED, [("a", "1")]) + b"\nabc")
    raw("blank_line", b"korvane-cred/1\na=1\n\nb=2")
    raw("crlf_lines", b"korvane-cred/1\r\na=1\r\nb=2")
    raw("carriage_return_in_value", b"korvane-cred/1\na=1\rx")
    raw("repeated_key_equal_values", b"korvane-cred/1\na=1\na=1")
    nineteen = [(f"k{i}", str(i)) for i in range(19)]
    raw("twenty_lines", body_of(CRED, nineteen), nineteen)
    raw("twenty_one_lines", body_of(CRED, nineteen + [("k19", "19")]))
    raw("wrong_label", body_of(CRL, basic))
    raw("label_with_blank", body_of(CRED + " ", basic))
    raw("list_label", body_of(CRL, basic), basic, label=CRL)
    raw("signature_7_bytes", basic_body, signature=bytes(range(7)))
    raw("signature_8_bytes", basic_body, basic, signature=bytes(range(8)))
    raw("signature_80_bytes", basic_body, basic, signature=bytes(range(80)))
    raw("signature_81_bytes", basic_body, signature=bytes(range(81)))
    for name, value in [("invalid_utf8_byte", b"v\xffw"), ("invalid_utf8_cut_sequence", b"v\xe2\x82"),
                        ("invalid_utf8_surrogate", b"\xed\xa0\x80"), ("invalid_utf8_overlong", b"\xc0\xaf!"),
                        ("valid_utf8", "Żółw 🐢".encode())]:
        body = b"korvane-cred/1\na=" + value
        raw(name, body, [("a", value.decode("utf-8", errors="replace"))])

    # Base64 forms of one token: padded and unpadded pieces read alike; leftover bits are ignored.
    body = body_of(CRED, [("x", "ab")])  # 19 bytes: the body piece needs "="
    assert len(body) % 3 != 0
    sig = ROOT.sign(body)
    add("unpadded", token_from(body, sig), fields=[("x", "ab")])
    add("padded", token_from(body, sig, pad=True), fields=[("x", "ab")])
    body_text = b64(body)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    assert len(body_text) % 4 == 2  # the last character carries 4 unused bits
    leftover = body_text[:-1] + alphabet[alphabet.index(body_text[-1]) | 1]
    assert base64.urlsafe_b64decode(leftover + "=" * (-len(leftover) % 4)) == body
    add("leftover_bits", leftover + "." + b64(sig), fields=[("x", "ab")])
    add("length_one_mod_four", body_text[:-1] + "." + b64(sig))
    add("padding_short", body_text + "=" + "." + b64(sig))
    add("padding_long", body_text + "===" + "." + b64(sig))
    add("padding_inside", body_text[:4] + "==" + body_text[4:] + "." + b64(sig))
    standard = base64.b64encode(body_of(CRED, [("x", ">>>???")])).decode().rstrip("=")
    assert "+" in standard and "/" in standard
    add("standard_alphabet", standard + "." + b64(ROOT.sign(body_of(CRED, [("x", ">>>???")]))))
    add("no_dot", b64(body) + b64(sig))
    add("two_dots", b64(body) + "." + b64(sig) + ".")
    add("blank_inside", b64(body)[:4] + " " + b64(body)[4:] + "." + b64(sig))

    # Size caps: 2048 bytes for credential-labelled tokens, 65536 for lists.
    text, fields = sized_token(CRED, [("typ", "x")], ROOT, 2048)
    add("credential_2048_bytes", text, fields=fields)
    add("credential_2049_bytes", sized_token(CRED, [("typ", "x")], ROOT, 2049)[0])
    text, fields = sized_token(CRL, [("iss", "x")], ROOT, 2049)
    add("list_2049_bytes", text, label=CRL, fields=fields)
    return vectors


# ---- Credentials ----

def credential_vectors():
    vectors = []

    def add(name, bundle, revoked=(), expect_badge=None):
        vectors.append({"name": name, "bundle": bundle, "revoked": list(revoked), "badge": expect_badge})

    def a0(**changes):
        fields = A0_ALONE_FIELDS
        for k, v in changes.items():
            fields = replace_field(fields, k, v)
        return token(CRED, fields, ROOT)

    def cred1(**changes):
        key = changes.pop("key", ISSUER)
        fields = CRED1_FIELDS
        for k, v in changes.items():
            fields = replace_field(fields, k, v)
        return token(CRED, fields, key), fields

    def one(vector_name, expect=False, /, **changes):
        revoked = changes.pop("_revoked", ())
        appointment = changes.pop("_appointment", None)
        text, fields = cred1(**changes)
        bundle = (appointment or A0_ALONE) + "~" + text
        add(vector_name, bundle, revoked, badge(fields, "City Hall", "A0-city", CHAIN1, bundle) if expect else None)

    add("one_appointment", BUNDLE1, expect_badge=badge(CRED1_FIELDS, "City Hall", "A0-city", CHAIN1, BUNDLE1))
    add("two_appointments", BUNDLE2, expect_badge=badge(CRED2_FIELDS, "Ward Office", "A1-ward", CHAIN2, BUNDLE2))
    spaced = " \n\t" + BUNDLE1 + " \r\n "
    add("white_space_around", spaced, expect_badge=badge(CRED1_FIELDS, "City Hall", "A0-city", CHAIN1, BUNDLE1))
    add("padded_to_2048_bytes", BUNDLE1 + " " * (2048 - len(BUNDLE1)),
        expect_badge=badge(CRED1_FIELDS, "City Hall", "A0-city", CHAIN1, BUNDLE1))
    add("padded_to_2049_bytes", BUNDLE1 + " " * (2049 - len(BUNDLE1)))

    # Step 2: pieces.
    add("credential_alone", CRED1)
    add("white_space_only", " \n ")
    add("three_appointments", A0 + "~" + A1 + "~" + A1 + "~" + CRED2)
    add("empty_piece", "~" + CRED1)

    # Step 3: the chain.
    add("other_root", token(CRED, A0_ALONE_FIELDS, OTHER_ROOT) + "~" + CRED1)
    add("appointment_iss_unknown", a0(iss=OTHER_ROOT.kid) + "~" + CRED1)
    add("appointment_typ_official", a0(typ="official") + "~" + CRED1)
    add("appointment_typ_missing", a0(typ=None) + "~" + CRED1)
    add("appointment_expired_601", a0(exp=str(NOW - 601)) + "~" + cred1(exp=str(NOW - 601))[0])
    one("appointment_expired_600", True, _appointment=a0(exp=str(NOW - 600)), exp=str(NOW - 600))
    add("appointment_future_601", a0(iat=str(NOW + 601)) + "~" + CRED1)
    one("appointment_future_600", True, _appointment=a0(iat=str(NOW + 600)))
    add("appointment_iat_negative", a0(iat="-1") + "~" + CRED1)
    add("appointment_iat_equals_exp", a0(iat=str(NOW), exp=str(NOW)) + "~" + CRED1)
    add("appointment_sub_90_bytes", a0(sub=b64(ISSUER.spki[:90])) + "~" + CRED1)
    bad_header = bytearray(ISSUER.spki)
    bad_header[20] ^= 1
    add("appointment_sub_wrong_header", a0(sub=b64(bytes(bad_header))) + "~" + CRED1)
    off_curve = bytearray(ISSUER.spki)
    off_curve[-1] ^= 1
    add("appointment_sub_off_curve", a0(sub=b64(bytes(off_curve))) + "~" + CRED1)
    add("appointment_bad_serial", a0(serial="A0.city") + "~" + CRED1)
    add("appointment_delegate_2", a0(delegate="2") + "~" + CRED1)
    add("appointment_delegate_empty", a0(delegate="") + "~" + CRED1)
    add("appointment_account_31_bytes", a0(account=b64(ISSUER_ACCOUNT[:31])) + "~" + CRED1)
    add("appointment_signed_by_issuer", token(CRED, A0_ALONE_FIELDS, ISSUER) + "~" + CRED1)
    add("revoked_appointment_bare", BUNDLE1, ["A0-city"])
    add("revoked_appointment_scoped", BUNDLE1, [ROOT.kid + ":A0-city"])
    one("revoked_appointment_other_scope", True, _revoked=[ISSUER.kid + ":A0-city"])

    # Delegation.
    def chain2(a0_fields=A0_FIELDS, a1_changes=None, signer=ISSUER):
        fields = A1_FIELDS
        for k, v in (a1_changes or {}).items():
            fields = replace_field(fields, k, v)
        return token(CRED, a0_fields, ROOT) + "~" + token(CRED, fields, signer)

    add("delegate_absent_then_second", chain2(A0_ALONE_FIELDS) + "~" + CRED2)
    add("delegate_zero_then_second", chain2(replace_field(A0_FIELDS, "delegate", "0")) + "~" + CRED2)
    add("second_delegate_one", chain2(a1_changes={"delegate": "1"}) + "~" + CRED2)
    def two(name, bundle):
        add(name, bundle, expect_badge=badge(CRED2_FIELDS, "Ward Office", "A1-ward", CHAIN2, bundle))

    two("second_delegate_zero", chain2(a1_changes={"delegate": "0"}) + "~" + CRED2)
    add("second_without_account", chain2(a1_changes={"account": None}) + "~" + CRED2)
    add("second_exp_after_first", chain2(a1_changes={"exp": str(NOW + 365 * DAY + 1)}) + "~" + CRED2)
    two("second_exp_equals_first", chain2(a1_changes={"exp": str(NOW + 365 * DAY)}) + "~" + CRED2)
    add("second_iss_is_root", chain2(a1_changes={"iss": ROOT.kid}) + "~" + CRED2)
    add("second_signed_by_root", chain2(signer=ROOT) + "~" + CRED2)
    add("second_signed_by_stranger", chain2(signer=STRANGER) + "~" + CRED2)
    add("revoked_second_bare", BUNDLE2, ["A1-ward"])
    add("revoked_second_scoped", BUNDLE2, [ISSUER.kid + ":A1-ward"])
    add("revoked_first_under_second", BUNDLE2, ["A0-city"])

    # Step 4.
    add("credential_two_dots", A0_ALONE + "~" + CRED1 + ".")
    add("credential_wrong_label", A0_ALONE + "~" + token(CRL, CRED1_FIELDS, ISSUER))
    # Step 5 and 6.
    one("credential_typ_missing", typ=None)
    one("credential_typ_issuer", typ="issuer")
    one("credential_iss_other_key", iss=ROOT.kid)
    one("credential_iss_missing", iss=None)
    one("credential_signed_by_root", key=ROOT)
    for name, text in signature_variants(ISSUER, CRED1_FIELDS).items():
        accepted = name in ("sig_padded_integers", "sig_high_s")
        bundle = A0_ALONE + "~" + text
        add(name, bundle, expect_badge=badge(CRED1_FIELDS, "City Hall", "A0-city", CHAIN1, bundle) if accepted else None)
    # Step 7: window and issuer expiry.
    issuer_exp = NOW + 365 * DAY
    one("exp_after_issuer", exp=str(issuer_exp + 1))
    one("exp_equals_issuer", True, exp=str(issuer_exp))
    one("iat_future_600", True, iat=str(NOW + 600))
    one("iat_future_601", iat=str(NOW + 601))
    one("exp_past_600", True, iat=str(NOW - DAY), exp=str(NOW - 600))
    one("exp_past_601", iat=str(NOW - DAY), exp=str(NOW - 601))
    one("iat_missing", iat=None)
    one("exp_not_a_number", exp="soon")
    one("iat_equals_exp", iat=str(NOW), exp=str(NOW))
    one("iat_negative", iat="-5")
    one("iat_leading_zeros", True, iat="000" + str(NOW - 3600))
    # Step 8.
    one("serial_64", True, serial="S" * 64)
    one("serial_65", serial="S" * 65)
    one("serial_with_dot", serial="C.0001")
    one("serial_empty", serial="")
    one("serial_missing", serial=None)
    # Step 9.
    one("revoked_bare", _revoked=["C-0001"])
    one("revoked_scoped", _revoked=[ISSUER.kid + ":C-0001"])
    one("revoked_other_scope", True, _revoked=[ROOT.kid + ":C-0001"])
    # Steps 10 to 12.
    one("sub_missing", sub=None)
    one("sub_not_base64", sub="ab+c")
    one("sub_31_bytes", sub=b64(ACCOUNT[:31]))
    one("sub_other_account", sub=b64(OTHER_ACCOUNT))
    one("name_blank", name=" \t ")
    one("name_missing", name=None)
    one("name_with_blanks", True, name="  Alex Doe  ")
    one("name_long", True, name="Ünïcödé " * 7)
    one("role_absent", True, role=None)
    one("role_blank", True, role="   ")
    one("role_30_chars", True, role="Chief Inspector of the Harbors")
    one("gender_male_upper", True, gender=" MALE ")
    one("gender_unknown", True, gender="robot")
    one("gender_absent", True, gender=None)

    # The first failing check wins.
    one("order_expired_before_serial", iat=str(NOW + 601), serial="bad.serial")
    one("order_signature_before_expiry", key=ROOT, exp=str(NOW - DAY))
    one("order_revoked_before_account", _revoked=["C-0001"], sub=b64(OTHER_ACCOUNT))
    one("order_account_before_name", sub=b64(OTHER_ACCOUNT), name=" ")
    one("order_serial_before_subject", serial="", sub=None)
    add("order_chain_before_malformed", token(CRED, A0_ALONE_FIELDS, OTHER_ROOT) + "~" + CRED1 + ".")
    add("order_length_before_pieces", CRED1 + " " * (2049 - len(CRED1)))
    return vectors


def tampered_vectors():
    """Bundle2 with one byte changed in each field of each token, and in each signature byte."""
    vectors = []
    tokens = [("appointment0", A0_FIELDS, ROOT), ("appointment1", A1_FIELDS, ISSUER),
              ("credential", CRED2_FIELDS, SUB_ISSUER)]
    pieces = BUNDLE2.split("~")
    for index, (part, fields, _) in enumerate(tokens):
        signature = pieces[index].split(".")[1]
        for k, v in fields:
            changed = v[:-1] + chr(ord(v[-1]) ^ 1)
            body = body_of(CRED, [(k2, changed if k2 == k else v2) for k2, v2 in fields])
            bad = list(pieces)
            bad[index] = b64(body) + "." + signature
            vectors.append({"name": f"{part}_{k}", "part": part, "bundle": "~".join(bad)})
        raw_signature = base64.urlsafe_b64decode(signature + "=" * (-len(signature) % 4))
        for i in range(len(raw_signature)):
            flipped = bytearray(raw_signature)
            flipped[i] ^= 0x01
            bad = list(pieces)
            bad[index] = pieces[index].split(".")[0] + "." + b64(bytes(flipped))
            vectors.append({"name": f"{part}_signature_byte_{i}", "part": part, "bundle": "~".join(bad)})
    return vectors


# ---- Revocation lists ----

def list_fields(iss, ver, revoked=None):
    fields = [("typ", "crl"), ("iss", iss)]
    if ver is not None:
        fields.append(("ver", str(ver)))
    if revoked is not None:
        fields.append(("revoked", revoked))
    return fields


def list_vectors():
    vectors = []

    def add(name, text, revoked=None, label=None, ver=None):
        vectors.append({"name": name, "text": text, "revoked": revoked, "label": label, "ver": ver})

    def root_list(name, ver, revoked, key=ROOT, iss=ROOT.kid, expect=None, expect_ver=None):
        add(name, token(CRL, list_fields(iss, ver, revoked), key), expect, "root" if expect is not None else None,
            expect_ver)

    root_list("root_entries", 1, "A,B,, ,C", expect=["A", "B", "C"], expect_ver=1)
    root_list("root_revoked_absent", 2, None, expect=[], expect_ver=2)
    root_list("root_ver_plus", "+5", "A", expect=["A"], expect_ver=5)
    root_list("root_ver_max", 2147483647, "A", expect=["A"], expect_ver=2147483647)
    root_list("root_ver_leading_zeros", "007", "A", expect=["A"], expect_ver=7)
    root_list("root_ver_zero", 0, "A")
    root_list("root_ver_negative", -3, "A")
    root_list("root_ver_letters", "v3", "A")
    root_list("root_ver_too_big", 2147483648, "A")
    root_list("root_ver_missing", None, "A")
    root_list("root_iss_unknown", 1, "A", iss=OTHER_ROOT.kid, key=OTHER_ROOT)
    root_list("root_signed_by_other_key", 1, "A", key=OTHER_ROOT)
    add("credential_label", token(CRED, list_fields(ROOT.kid, 1, "A"), ROOT))

    issuer_list = token(CRL, list_fields(ISSUER.kid, 4, "A, B"), ISSUER)
    add("issuer_entries", A0 + "~" + issuer_list, [ISSUER.kid + ":A", ISSUER.kid + ": B"], ISSUER.kid, 4)
    add("issuer_white_space_around", "\n " + A0 + "~" + issuer_list + " \n", [ISSUER.kid + ":A", ISSUER.kid + ": B"],
        ISSUER.kid, 4)
    old = token(CRED, replace_field(replace_field(A0_FIELDS, "iat", str(NOW - 3650 * DAY)), "exp",
                                    str(NOW - 3000 * DAY)), ROOT)
    add("issuer_appointment_long_expired", old + "~" + issuer_list, [ISSUER.kid + ":A", ISSUER.kid + ": B"],
        ISSUER.kid, 4)
    add("issuer_iss_mismatch", A0 + "~" + token(CRL, list_fields(ROOT.kid, 4, "A"), ISSUER))
    add("issuer_signed_by_root", A0 + "~" + token(CRL, list_fields(ISSUER.kid, 4, "A"), ROOT))
    add("issuer_under_other_root", token(CRED, A0_FIELDS, OTHER_ROOT) + "~" + issuer_list)
    sub_list = token(CRL, list_fields(SUB_ISSUER.kid, 2, "C-0001"), SUB_ISSUER)
    add("sub_issuer_entries", A0 + "~" + A1 + "~" + sub_list, [SUB_ISSUER.kid + ":C-0001"], SUB_ISSUER.kid, 2)
    add("four_pieces", A0 + "~" + A1 + "~" + A1 + "~" + sub_list)

    # Lists that act on the credentials above.
    root_list("revokes_credential", 7, "C-0001", expect=["C-0001"], expect_ver=7)
    add("issuer_revokes_second_appointment", A0 + "~" + token(CRL, list_fields(ISSUER.kid, 1, "A1-ward"), ISSUER),
        [ISSUER.kid + ":A1-ward"], ISSUER.kid, 1)
    root_list("root_v3_a", 3, "A", expect=["A"], expect_ver=3)
    root_list("root_v3_b", 3, "B", expect=["B"], expect_ver=3)
    root_list("root_v2", 2, "Z", expect=["Z"], expect_ver=2)

    # The bundle cap: 65536 bytes before trimming.
    entries = [f"S{i:05d}" for i in range(6000)]
    big, _ = sized_token(CRL, list_fields(ROOT.kid, 9, ",".join(entries)), ROOT, 65536)
    add("list_65536_bytes", big, entries, "root", 9)
    add("list_65537_bytes", big + " ")
    return vectors


def desk_vectors():
    """Credentials for test desktops whose identities come from fixed secrets: each desk's account
    is the X25519 public key of its secret, so the application tests run with real keys."""
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

    desks = []
    for index, (x_byte, p_byte) in enumerate([(0x11, 0x21), (0x12, 0x22), (0x13, 0x23)]):
        secret = bytes([x_byte] * 32)
        account = X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)

        def cred(serial, name, exp=NOW + 30 * DAY, account=account):
            fields = replace_field(replace_field(replace_field(credential_fields(ISSUER.kid, exp), "sub", b64(account)),
                                                 "serial", serial), "name", name)
            return A0_ALONE + "~" + token(CRED, fields, ISSUER)

        # An appointment naming this desk's account, so that desk may grant what it issued.
        appointment = token(CRED, appointment_fields(ROOT.kid, STRANGER, f"A-desk{index}", NOW - DAY, NOW + 365 * DAY,
                                                     account=account, name=f"Desk {index} Office"), ROOT)
        desks.append({
            "x25519_secret": secret.hex(),
            "p256_scalar": bytes([p_byte] * 32).hex(),
            "account": b64(account),
            "bundle": cred(f"D{index}-1", f"Desk {index} Official"),
            "renewal": cred(f"D{index}-2", f"Desk {index} Renewed"),
            "expired": cred(f"D{index}-3", "Expired", exp=NOW - 601),
            "appointment": appointment,
        })
    # Desk 0's credential as issued by desk 2's appointment (a grant from desk 2 is allowed).
    desk0 = desks[0]
    fields = replace_field(replace_field(credential_fields(STRANGER.kid), "sub", desk0["account"]), "serial", "G-1")
    desk0["granted_by_2"] = desks[2]["appointment"] + "~" + token(CRED, fields, STRANGER)
    desk0["revoke_bundle"] = token(CRL, list_fields(ROOT.kid, 20, "D0-1"), ROOT)
    return desks


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: badge_issuer.py OUTPUT.json")
    vectors = {
        "now": NOW,
        "root_key": b64(ROOT.spki),
        "other_root_key": b64(OTHER_ROOT.spki),
        "d1_key": b64(Key(1).spki),
        "key_ids": {"root": ROOT.kid, "issuer": ISSUER.kid, "sub_issuer": SUB_ISSUER.kid},
        "account": b64(ACCOUNT),
        "tokens": grammar_vectors(),
        "credentials": credential_vectors(),
        "tampered": tampered_vectors(),
        "lists": list_vectors(),
        "desks": desk_vectors(),
        "digests": [{"tokens": t, "digest": hashlib.sha256("|".join(sorted(t)).encode()).hexdigest()[:12]}
                    for t in (["b.x", "a.y"], ["root.sig"], ["a.y", "b.x", "c.z"])],
    }
    lists = {v["name"]: v["text"].strip() for v in vectors["lists"]}
    vectors["list_digests"] = [
        {"lists": names, "digest": hashlib.sha256("|".join(sorted(lists[n] for n in names)).encode()).hexdigest()[:12]}
        for names in (["root_entries", "issuer_entries", "sub_issuer_entries"], ["revokes_credential"])]
    # Written whole under another name, then moved: a reader never sees half a file.
    with open(sys.argv[1] + ".tmp", "w", encoding="utf-8") as out:
        json.dump(vectors, out, indent=1, ensure_ascii=False)
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])


if __name__ == "__main__":
    main()
