#!/usr/bin/env python3
"""Writes the hand-made seed inputs of fuzz/corpus/<harness>/.

Each seed is a short valid exchange in the layout its harness reads (see the
head comment of each fuzz_*.cpp). Run from anywhere; rewrites the seeds."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def le32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def le16(v):
    return struct.pack('<H', v & 0xFFFF)


def tail(consumed):
    """Bytes that FuzzedDataProvider's ConsumeIntegral calls read in this
    order (from the end of the input, most significant byte first)."""
    return bytes(reversed(consumed))


def be(v, n):
    return list(v.to_bytes(n, 'big'))


def write(harness, name, data):
    d = os.path.join(HERE, 'corpus', harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


# ---------------------------------------------------------------- replies
# Tail: fragment mode, fragment parameter, flags, call count - 1, then per
# call: op, a (4 bytes), b (4 bytes).
def replies(name, stream, calls, mode=0, param=0, flags=0):
    t = [mode, param, flags, len(calls) - 1]
    for op, a, b in calls:
        t += [op] + be(a, 4) + be(b, 4)
    write('fuzz_replies', name, stream + tail(t))


OP = dict(reg_read=0, reg_write=1, mem_read=2, table=3, vaddr=4, version=5, adc_freq=6,
          adc_reset=7, enumerate=10, gps=15, evcap_status=19, mca_header=20, upp=21,
          status=22, clkphase=23, mcadata=24, send_only=25, capture=26)

replies('registers', le32(0x00050101) + le32(1) + le32(0x00010004) + le32(0x00050101),
        [(OP['reg_read'], 1, 0), (OP['reg_write'], 16, 64), (OP['version'], 0, 0)])
replies('memory_bytewise', bytes(range(64)) + bytes(range(100, 148)) + le32(0x20000480),
        [(OP['mem_read'], 0x480, 64), (OP['table'], 0x480, 2 | (4 << 8) | (3 << 16)),
         (OP['vaddr'], 0x480, 0)], mode=1)
upp = le32(2348) + bytes((i * 7) & 0xFF for i in range(2344))
replies('status_blocks', le32(2) + bytes(44) + b'MCA1' + bytes(124) + upp + b'HXST' + bytes(1500),
        [(OP['evcap_status'], 1, 0), (OP['mca_header'], 0, 0), (OP['upp'], 0, 0),
         (OP['status'], 0, 0)], mode=3, param=37)
replies('adc_and_modes', le32(1) + le32(1) + le32(7) + bytes(32),
        [(OP['adc_freq'], 100, 0), (OP['adc_reset'], 0, 0), (OP['clkphase'], 3, 0),
         (OP['send_only'], 2, 5), (OP['mcadata'], 0, 32)], mode=2, param=2)
# A waveform run of 2 frames of 128 samples on channel 1: the ADC word
# (2 chips, 16 bits), GPS words, the idle run bit, register writes, the
# board time, two polls with the run bit set, one without, the error check,
# then the read-out's 512 bytes.
adc = (2 << 24) | (2 << 27)
run = le32(adc) + le32(0) * 3 + le32(0) + le32(1) * 5
run += le32(1) * 2 + le32(0x1111) + le32(1) + le32(0x2222) + le32(1) + le32(0x3333)
run += le32(1) + le32(1) + le32(1) + le32(0) + le32(0)
run += bytes((i * 3) & 0xFF for i in range(512))
replies('capture_run', run, [(OP['capture'], 132 | (3 << 12), 1)], mode=0, flags=0)
# A read-out from a hand-made run record: channel 2 of mask 0x3, 2 channels,
# 132 samples, 2 frames (528 bytes in one table read).
hi = (3 << 20) | (136 << 8)
b = hi + next(x for x in range(256) if (hi + x) % 40 == 6)
replies('readout_geometry', bytes((i * 5) & 0xFF for i in range(528)),
        [(27, 0x03000003, b)])
replies('reset_mid_reply', le32(0x1234)[:2], [(OP['reg_read'], 1, 0), (OP['reg_read'], 2, 0)],
        flags=1)

# ------------------------------------------------------------------ evcap
# Tail: flags, piece bytes - 32 (2 bytes), reply piece, span (3 bytes, in
# 0..65536), step count - 1, ring end (how, 4 bytes), per step [a change
# byte from the second step on] cur address (how, 4 bytes), ADC word (4),
# event count, run polls (2 bytes, 0..300), walk, walk position (4), walk
# event count (4), second-lap step, second-lap length (2); the rest is the
# ring from window byte 1152, then the second lap's bytes.
def record(channel, samples, ts, seed):
    padded = (samples + 3) & ~3
    r = le16(1 | ((channel - 1) << 4)) + le16(samples) + le16(ts) + le16(ts >> 16) + le16(ts >> 32)
    r += b''.join(le16(seed + w) for w in range(5, 10)) + le16(0xAAAA) + le16(0x5555)
    r += b''.join(le16(seed * 16 + i) for i in range(padded))
    return r


def evcap(name, ring, flags, span, ring_end_rel, steps_rel, piece=4064, reply_piece=0,
          evcount=0, polls=0, walk=0, lap2=b'', lap2_step=0):
    t = [flags] + be(piece, 2) + [reply_piece] + be(span, 3) + [len(steps_rel) - 1]
    t += [2] + be(ring_end_rel, 4)  # "how" 2: within the span
    for i, rel in enumerate(steps_rel):
        if i > 0:
            t += [1]  # keep the ring end
        t += [2] + be(rel, 4)
    t += be((2 << 24) | (2 << 27), 4) + [evcount] + be(polls, 2) + [walk] + be(0, 4) + be(0, 4)
    t += [lap2_step] + be(len(lap2), 2)
    write('fuzz_evcap', name, ring + lap2 + tail(t))


recs = [record(1 + (i % 8), 8 + 4 * (i % 3), 1000 * i, i) for i in range(6)]
ring = b''.join(recs)
span = len(ring)
# Plain drains over a growing ring, local and remote.
cuts = [len(b''.join(recs[:k])) for k in (2, 4, 6)]
evcap('local_plain', ring, 0, span, span, cuts, evcount=6)
evcap('remote_plain', ring, 1, span, span, cuts, evcount=6)
# A ring that wrapped: the first drain takes records 0 and 1; then the
# writer stores 2, the first 20 bytes of 3 up to the ring end, the rest of 3
# and record 4 from the ring start on.
head = recs[0] + recs[1]
end = len(head + recs[2]) + 20
front = recs[3][20:] + recs[4]
lap1 = head + recs[2] + recs[3][:20]
evcap('local_wrapped', lap1, 0, end, end, [len(head), len(front)], evcount=5, lap2=front,
      lap2_step=1)
evcap('remote_wrapped_pieces', lap1, 1, end, end, [len(head), len(front)], piece=31,
      reply_piece=5, evcount=5, lap2=front, lap2_step=1)
# A whole remote run that drains twice.
evcap('remote_execute', ring, 1 | 2, span, span, [cuts[0], cuts[2]], evcount=6, polls=12)

# -------------------------------------------------------------- sim decoder
# Byte 0: how the stream is cut; byte 1: clock step, log, small ring.
def req(cmd, third, *words):
    return b'HX10' + le32(cmd) + le32(third) + b''.join(le32(w) for w in words)


def sim(name, stream, cut=0, ctl=0):
    write('fuzz_sim_decoder', name, bytes([cut, ctl]) + stream)


sim('registers', req(0, 4) + req(1, 4, 1) + req(2, 8, 16, 64) + req(1, 4, 8), ctl=4)
sim('memory', req(3, 8, 0x480, 256) + req(3, 4, 0x480) +
    req(6, 16, 0x480, 256, 0x1000, 64), cut=1, ctl=1)
sim('status', req(259, 4) + req(260, 0) + req(262, 4) + req(268, 0) + req(269, 0),
    cut=3 | (9 << 2), ctl=2 | 4)
sim('modes', req(257, 4, 100) + req(256, 0) + req(258, 4, 2) + req(263, 8, 3, 1) +
    req(262, 4) + req(264, 0) + req(265, 0) + req(266, 1, 2, 3) + req(268, 0), cut=2 | (6 << 2),
    ctl=3)
sim('waveform_run', req(2, 8, 16, 128) + req(2, 8, 17, 1) + req(2, 8, 19, 2) +
    req(2, 8, 20, 3) + req(1, 4, 20) + req(1, 4, 20) + req(6, 16, 0x480, 256, 0x580, 256),
    ctl=3)
sim('bad_magic', b'HX11' + le32(0) + le32(4))
