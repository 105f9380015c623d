#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

Each seed is an input in the target's own encoding (see the Input reader
in fuzz_support.h), built from the requests and replies the unit tests use:
the D100/D104 road, word views, contacts, DRC counters, writes of every
kind, the planner's merge examples, and host call sequences. Run it again
after changing a target's input layout; the files it writes are committed.
Files named finding_* are inputs that once found a fault; they are kept as
they are (re-encode them by hand if a layout changes).
"""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def i32(v):
    return struct.pack("<i", v)


def rng(lo, hi, v):
    """Bytes that make Input::Range(lo, hi) return v."""
    assert lo <= v <= hi
    return u16(v - lo)


def stx_frame(station, command, body, error=None):
    """A Fatek frame: STX, station, command, [error], body, checksum, ETX."""
    s = b"\x02" + b"%02X" % station + command + (error or b"") + body
    return s + b"%02X" % (sum(s) & 0xFF) + b"\x03"


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------
# datacom_reply: flags, area, station, start, count, retryLimit, ownerId,
# [payload], then replies.

def datacom(per_station=False, forward=False, lst=0, foreign=False, area=7, station=1, start=100, count=2,
            retry=0, owner=0, payload=None, replies=()):
    flags = (1 if per_station else 0) | (2 if forward else 0) | (lst << 2) | (0x10 if foreign else 0)
    out = bytes([flags, area, station])
    out += bytes([4]) + rng(0, 57 if area == 11 else 300, start)   # start: a plain value
    out += bytes([4]) + rng(1, 16, count)                          # count 1..16
    out += bytes([retry]) + rng(-2, 14, owner)
    if lst == 2:
        payload = payload or b""
        out += rng(0, 40, len(payload)) + payload
    for r in replies:
        out += r
    return out


def repaired(data, spoil=0):
    """A reply the target repairs around `data`; spoil 1..7 spoils one field."""
    return bytes([1 | (spoil << 1)]) + data


def refusal(error=0, data=b""):
    """A refusal the target builds: 9 bytes with error character A, 4, 2 or 9
    (error 0..3); `data` fills the data field the mode reads first."""
    return bytes([1 | (4 << 1) | 0x10 | (error << 5)]) + data


def raw(data, received_mode=0):
    return bytes([received_mode << 1]) + rng(0, 600, len(data)) + data


def datacom_seeds():
    t = "datacom_reply"
    # The cyclic road: D100 x2 answered "1234ABCD".
    write(t, "d100_road", datacom(area=7, start=100, count=2, replies=[repaired(b"1234ABCD")]))
    write(t, "d100_raw_reply", datacom(area=7, start=100, count=2,
                                       replies=[raw(stx_frame(1, b"46", b"1234ABCD", b"0"))]))
    # Word view WX16 "8001", contacts T0..T15, DRC200 "0001E240".
    write(t, "wx16", datacom(area=0, start=16, count=1, replies=[repaired(b"8001")]))
    write(t, "t0_contacts", datacom(area=4, start=0, count=1, replies=[repaired(b"1000000000000001")]))
    write(t, "drc200", datacom(area=11, start=0, count=2, replies=[repaired(b"0001E240")]))
    # Every area once, one-shot reads, per-station mode, repaired replies.
    for area in range(12):
        chars = {4: 16, 5: 16, 11: 8}.get(area, 4)
        write(t, "once_area%02d" % area,
              datacom(per_station=area % 2 == 1, lst=1, area=area, station=2 + area, start=area * 4, count=1,
                      replies=[repaired(b"5A" * (chars // 2))]))
    # Forwarding frames: length-only judgment.
    write(t, "forward_r100", datacom(forward=True, area=6, start=100, count=4,
                                     replies=[repaired(b"00010002000300FF")]))
    # Writes: "47" D10 and "42" M10, then a failure and a retry.
    write(t, "write_d10", datacom(lst=2, area=7, start=10, count=1, payload=b"\x34\x12",
                                  replies=[repaired(b"")]))
    write(t, "write_m10_retry", datacom(lst=2, area=2, start=10, count=1, payload=b"\x01", retry=1,
                                        replies=[raw(b""), repaired(b"")]))
    # Spoiled replies: lower-case checksum (sound), station, command, error,
    # checksum, ETX missing, one byte too many; retries up to the limit.
    write(t, "spoiled", datacom(area=7, start=100, count=2, retry=3, owner=3,
                                replies=[repaired(b"1234ABCD", s) for s in (1, 2, 3, 4, 5, 6, 7)]))
    write(t, "foreign_once", datacom(lst=1, foreign=True, area=9, start=5, count=3, owner=12,
                                     replies=[repaired(b"000100020003")]))
    # Refusals: a cyclic read after a failed try, a write and a one-shot read
    # with retries left; each ends its request at once.
    write(t, "refused_read", datacom(area=7, start=100, count=2, retry=2, owner=4,
                                     replies=[raw(b""), refusal(0, b"12345678")]))
    write(t, "refused_write", datacom(lst=2, area=7, start=10, count=1, payload=b"\x34\x12", retry=3,
                                      replies=[refusal(1)]))
    write(t, "refused_once", datacom(lst=1, area=2, start=32, count=1, retry=1, owner=2,
                                     replies=[refusal(2, b"0000")]))


# ---------------------------------------------------------------------------
# read_list: flags, maxUnitsPerFrame, defaultStation, items, PLC values.

def item(area, address, count, station=1):
    out = bytes([area, station])
    out += bytes([5]) + rng(1, 40, count)
    lo, hi = (200, 257) if area == 11 else (0, 9000)
    out += bytes([5]) + rng(lo, hi, address)
    return out


def plan(items, m=32, per_station=False, forward=False, station=1, overrides=b""):
    flags = (1 if per_station else 0) | (2 if forward else 0)
    out = bytes([flags])
    out += bytes([5]) + rng(2, 64, m) if m >= 2 else bytes([4])
    out += bytes([station]) + rng(0, 40, len(items))
    for it in items:
        out += it
    return out + overrides


def read_list_seeds():
    t = "read_list"
    write(t, "d100_d104", plan([item(7, 100, 2), item(7, 104, 2)]))
    write(t, "d0_d5_d40", plan([item(7, 0, 1), item(7, 5, 2), item(7, 40, 1)]))
    write(t, "m3_m20_m40", plan([item(2, 3, 1), item(2, 20, 1), item(2, 40, 1)]))
    write(t, "t0_x40", plan([item(4, 0, 40)]))
    write(t, "d100_x40_m16", plan([item(7, 100, 40)], m=16))
    write(t, "drc_pairs", plan([item(11, 200, 2), item(11, 202, 2), item(11, 230, 7)]))
    write(t, "every_area", plan([item(a, 16 * a if a != 11 else 200 + a, 3 + a) for a in range(12)]))
    write(t, "per_station", plan([item(2, 13, 3, 1), item(7, 100, 4, 2), item(7, 100, 4, 5), item(5, 7, 30, 3)],
                                 per_station=True, m=8))
    write(t, "forward", plan([item(6, 10, 5), item(0, 0, 32), item(11, 200, 4)], forward=True))
    write(t, "m1", plan([item(7, 50, 3), item(3, 9, 9)], m=1))
    # Override the PLC's value of the first variable.
    write(t, "plc_values", plan([item(8, 7, 2)], overrides=rng(0, 8, 1) + b"\x00" + i32(0x12345678)))


# ---------------------------------------------------------------------------
# host_calls: settings, then operations.

def settings(com_mode=2, per_station=False, forward=False, retry=0, m=32, station=1):
    flags = (0 if com_mode == 2 else 1) | (2 if per_station else 0) | (4 if forward else 0) | (retry << 3)
    return bytes([flags, 2]) + rng(1, 64, m) + rng(0, 300, station)


def address(value, typical):
    return bytes([6]) + rng(0, typical, value)


def count20(v):
    return bytes([5]) + rng(1, 20, v)


def address_wide(value):
    return bytes([3]) + rng(0, 30000, value)


def op_set(area, addr, count, data, station=1, owner=0, item_=0):
    where = address(addr, 257 if area == 11 else 300) if addr <= 257 else address_wide(addr)
    out = bytes([0, area]) + where + rng(0, 300, station)
    if area <= 5:
        out += b"\x01"  # not a bulk point write
    out += count20(count) + rng(0, 80, len(data)) + data + rng(0, 15, owner) + rng(0, 3, item_)
    return out


def op_get(area, addr, count, station=1):
    return (bytes([1, area]) + address(addr, 257 if area == 11 else 300) + rng(0, 300, station) +
            bytes([5]) + rng(1, 40, count) + rng(0, 24, 0))


def op_once(area, addr, count, owner=1, item_=0, station=1, direct=0):
    typical = 57 if area == 11 else 300
    return (bytes([3, area]) + bytes([2]) + rng(0, typical, 0) + bytes([5]) + rng(1, 16, count) +
            rng(0, 300, station) + address(addr, 257 if area == 11 else 300) + bytes([1]) + rng(0, 15, owner) +
            rng(0, 3, item_) + bytes([1]) + rng(0, 2, direct))


def op_exchanges(n):
    return bytes([6]) + rng(1, 40, n)


def host_calls_seeds():
    t = "host_calls"
    write(t, "write_d100", settings() + op_set(7, 100, 2, b"\x34\x12\xfe\xff") + op_exchanges(2) +
          op_get(7, 100, 2))
    write(t, "write_points", settings() + op_set(2, 10, 3, b"\x01\x00\x01") + op_exchanges(4) + op_get(2, 10, 3))
    write(t, "image_only", settings(com_mode=0) + op_set(7, 100, 2, b"\x34\x12\xfe\xff") + op_get(7, 100, 2))
    write(t, "drc_write", settings(m=4) + op_set(11, 201, 4, b"\x70\x11\x01\x00\x02\x00\x00\x00") +
          op_exchanges(3) + op_get(11, 201, 4))
    write(t, "once_reads", settings(m=4) + op_once(7, 100, 10, owner=3) + op_once(2, 13, 3, owner=4) +
          op_exchanges(6) + op_get(7, 100, 10))
    write(t, "per_station", settings(per_station=True) + op_set(7, 100, 1, b"\x34\x12", station=3) +
          op_once(7, 100, 2, owner=5, station=3) + op_once(7, 200, 2, owner=5, station=4) +
          op_exchanges(1) + bytes([5]) + rng(1, 5, 1) + op_exchanges(5) + op_get(7, 100, 2, station=3))
    # A write to station 3 abandoned at once: station 3's blocks are purged,
    # and the request's block on station 4 must go with them.
    write(t, "per_station_purge", settings(per_station=True) + op_set(7, 10, 1, b"\x01\x00", station=3) +
          op_once(7, 100, 2, owner=5, station=3) + op_once(7, 200, 2, owner=5, station=4) +
          bytes([5]) + rng(1, 5, 1) + op_exchanges(4))
    write(t, "failures", settings(retry=1) + op_set(7, 50, 1, b"\x01\x00") + op_once(7, 60, 1, owner=6) +
          bytes([5]) + rng(1, 5, 5) + op_exchanges(4))
    write(t, "forward", settings(forward=True) + op_set(6, 10, 2, b"\x01\x02\x03\x04") +
          op_once(4, 0, 1, owner=7) + op_exchanges(4) + op_get(6, 10, 2))
    # The unit holds F0-F8191: F8188 x4 is taken, F8190 x4 refused and taken
    # back out of the image (F8190-F8191 keep the first write's values).
    write(t, "refused_write", settings() + op_set(10, 8188, 4, b"\x01\x01\x02\x02\x03\x03\x04\x04") +
          op_exchanges(2) + op_set(10, 8190, 4, b"\x05\x05\x06\x06\x07\x07\x08\x08") + op_exchanges(3))
    # Writes cut at the end of a region: D4094 x4 to D4095, R4166 x4 to R4167.
    write(t, "region_ends", settings() + op_set(7, 4094, 4, b"\x01\x02\x03\x04\x05\x06\x07\x08") +
          op_set(6, 4166, 4, b"\x11\x12\x13\x14\x15\x16\x17\x18") + op_exchanges(4))


# ---------------------------------------------------------------------------
# sim_request: flags, then requests (repaired: station, command, body).

COMMANDS = [b"40", b"41", b"42", b"43", b"44", b"45", b"46", b"47", b"48", b"49", b"4E", b"53"]


def sim_req(station, command, body, noise=b""):
    mode = 1 | (2 if noise else 0)
    out = bytes([mode, station, COMMANDS.index(command)]) + rng(0, 80, len(body)) + body
    if noise:
        out += rng(0, 4, len(noise)) + noise
    return out


def sim_raw(frame):
    return bytes([0]) + rng(0, 120, len(frame)) + frame


def sim_request_seeds():
    t = "sim_request"
    write(t, "read_d100", b"\x00" + sim_req(1, b"46", b"02D00100"))
    write(t, "write_read_r100", b"\x00" + sim_req(1, b"47", b"01R001001234") + sim_req(1, b"46", b"01R00100"))
    write(t, "write_drc", b"\x00" + sim_req(1, b"47", b"01DRC02050001E240") + sim_req(1, b"46", b"02DRC0205"))
    write(t, "contacts_t32", b"\x00" + sim_req(1, b"44", b"20T0032"))
    write(t, "word_views", b"\x00" + sim_req(1, b"46", b"02WX0016") + sim_req(1, b"46", b"01WM0000"))
    write(t, "points", b"\x00" + sim_req(1, b"42", b"3M0010") + sim_req(1, b"45", b"03Y0010101") +
          sim_req(1, b"44", b"03Y0010"))
    write(t, "status_run", b"\x00" + sim_req(1, b"40", b"") + sim_req(1, b"41", b"1") + sim_req(1, b"53", b""))
    write(t, "mixed", b"\x00" + sim_req(1, b"49", b"02D000101234M00011") + sim_req(1, b"48", b"02D00010M0001"))
    write(t, "loop_back", b"\x00" + sim_req(1, b"4E", b"HELLO"))
    write(t, "broadcast_and_others", b"\x04" + sim_req(0, b"47", b"01D000010001") + sim_req(2, b"46", b"01D00001") +
          sim_req(3, b"46", b"01D00001", noise=b"\x02zz"))
    write(t, "raw_frames", b"\x00" + sim_raw(stx_frame(1, b"46", b"02D00100")) +
          sim_raw(b"\x0201460" + b"2D0010099\x03") + sim_raw(b"junk\x03"))
    write(t, "errors", b"\x0a" + sim_req(1, b"46", b"41D00000") + sim_req(1, b"46", b"01D99999") +
          sim_req(1, b"42", b"9M0010") + sim_req(1, b"47", b"01D00010zzzz"))


if __name__ == "__main__":
    datacom_seeds()
    read_list_seeds()
    host_calls_seeds()
    sim_request_seeds()
    sys.exit(0)
