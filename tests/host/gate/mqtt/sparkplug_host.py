#!/usr/bin/python3
"""A small Sparkplug B host application for fbgate's tests.

sparkplug_host.py PORT GROUP PB2_DIR

Subscribes to spBv1.0/GROUP/#, decodes every payload with the classes
protoc made from the same schema (sparkplug_b_pb2 in PB2_DIR), and prints
one JSON line per message: topic, type, node, device, seq, timestamp,
metrics (name, alias, datatype, the value field that is set, value,
is_null, properties) and the payload itself (base64, for other decoders). Commands come
on standard input, one per line:
  rebirth NODE
  dcmd NODE DEVICE NAME DATATYPE VALUE   (VALUE as JSON: 12.5, true, "AB")
  state HOST online|offline              (this host's STATE, retained)
and each prints {"sent": ...} once published. Values NaN and the
infinities are printed as the strings "NaN", "Infinity", "-Infinity".
"""
import base64
import json
import math
import sys
import threading
import time

import paho.mqtt.client as mqtt

port, group, pb2_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sys.path.insert(0, pb2_dir)
import sparkplug_b_pb2 as sp  # noqa: E402

out_lock = threading.Lock()


def emit(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj, allow_nan=False) + "\n")
        sys.stdout.flush()


def number(x):
    if isinstance(x, float) and not math.isfinite(x):
        return "NaN" if math.isnan(x) else ("Infinity" if x > 0 else "-Infinity")
    return x


def signed32(u, bits):
    # Int8/16/32 travel as the 32-bit two's complement of the value.
    u &= 0xFFFFFFFF
    value = u - (1 << 32) if u & 0x80000000 else u
    if not -(1 << (bits - 1)) <= value < (1 << (bits - 1)):
        raise ValueError("Int%d out of range: %d" % (bits, value))
    return value


def metric_value(m):
    if m.is_null:
        return None
    t = m.datatype
    if t in (sp.Int8, sp.Int16, sp.Int32):
        return signed32(m.int_value, {sp.Int8: 8, sp.Int16: 16, sp.Int32: 32}[t])
    if t == sp.UInt32 and m.WhichOneof("value") == "long_value":
        # As hosts whose decoder reads UInt32 only from long_value get it.
        if m.long_value > 0xFFFFFFFF:
            raise ValueError("UInt32 out of range: %d" % m.long_value)
        return m.long_value
    if t in (sp.UInt8, sp.UInt16, sp.UInt32):
        return m.int_value
    if t in (sp.Int64,):
        v = m.long_value
        return v - (1 << 64) if v & (1 << 63) else v
    if t in (sp.UInt64, sp.DateTime):
        return m.long_value
    if t == sp.Float:
        return number(m.float_value)
    if t == sp.Double:
        return number(m.double_value)
    if t == sp.Boolean:
        return m.boolean_value
    if t in (sp.String, sp.Text):
        return m.string_value
    return "unhandled type %d" % t


def decode(topic, payload):
    parts = topic.split("/")
    record = {"topic": topic, "type": parts[2], "node": parts[3],
              "device": parts[4] if len(parts) > 4 else None}
    p = sp.Payload()
    p.ParseFromString(payload)
    record["seq"] = p.seq if p.HasField("seq") else None
    record["timestamp"] = p.timestamp if p.HasField("timestamp") else None
    metrics = []
    for m in p.metrics:
        entry = {"name": m.name if m.HasField("name") else None,
                 "alias": m.alias if m.HasField("alias") else None,
                 "datatype": m.datatype,
                 "field": m.WhichOneof("value"),
                 "value": metric_value(m),
                 "is_null": m.is_null,
                 "timestamp": m.timestamp if m.HasField("timestamp") else None}
        if m.HasField("properties"):
            entry["properties"] = {k: v.string_value for k, v in zip(m.properties.keys, m.properties.values)}
        metrics.append(entry)
    record["metrics"] = metrics
    record["payload"] = base64.b64encode(payload).decode()
    return record


def on_connect(client, userdata, flags, rc):
    client.subscribe("spBv1.0/%s/#" % group, qos=1)


def on_subscribe(client, userdata, mid, granted):
    emit({"subscribed": True})


def on_message(client, userdata, msg):
    try:
        emit(decode(msg.topic, msg.payload))
    except Exception as e:  # a payload that does not decode is a finding
        emit({"topic": msg.topic, "error": str(e)})


def set_value(m, datatype, value):
    m.datatype = datatype
    if datatype == sp.Boolean:
        m.boolean_value = bool(value)
    elif datatype in (sp.Int8, sp.Int16, sp.Int32):
        m.int_value = value & 0xFFFFFFFF
    elif datatype in (sp.UInt8, sp.UInt16, sp.UInt32):
        m.int_value = value
    elif datatype in (sp.Int64, sp.UInt64):
        m.long_value = value & 0xFFFFFFFFFFFFFFFF
    elif datatype == sp.Float:
        m.float_value = value
    elif datatype == sp.Double:
        m.double_value = value
    elif datatype == sp.String:
        m.string_value = value


def commands(client):
    for line in sys.stdin:
        words = line.split(None, 5)
        if not words:
            continue
        p = sp.Payload()
        p.timestamp = int(time.time() * 1000)
        if words[0] == "rebirth":
            m = p.metrics.add()
            m.name = "Node Control/Rebirth"
            set_value(m, sp.Boolean, True)
            topic = "spBv1.0/%s/NCMD/%s" % (group, words[1])
        elif words[0] == "dcmd":
            m = p.metrics.add()
            m.name = words[3]
            set_value(m, int(words[4]), json.loads(words[5]))
            topic = "spBv1.0/%s/DCMD/%s/%s" % (group, words[1], words[2])
        elif words[0] == "state":
            state = {"online": words[2] == "online", "timestamp": int(time.time() * 1000)}
            client.publish("spBv1.0/STATE/" + words[1], json.dumps(state), qos=1, retain=True).wait_for_publish()
            emit({"sent": line.strip()})
            continue
        else:
            emit({"error": "unknown command " + words[0]})
            continue
        client.publish(topic, p.SerializeToString(), qos=0).wait_for_publish()
        emit({"sent": line.strip()})


client = mqtt.Client(client_id="sparkplug-host-test", clean_session=True)
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect("127.0.0.1", port, 30)
client.loop_start()
commands(client)
client.loop_stop()
