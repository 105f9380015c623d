#!/usr/bin/python3
"""Runs Modbus requests with pymodbus against a server and prints the results.

usage: modbus_client.py PORT OPERATIONS_JSON
Each operation: {"fc": 1..16, "address": N, "count": N, "values": [...], "unit": N},
or {"fc": 43, "read_code": N, "object_id": N} for read device identification.
Prints one JSON line per operation: {"ok": true, "values": [...]} or
{"ok": false, "exception": CODE} or {"ok": false, "error": "..."}; function 43
gives {"ok": true, "conformity": N, "objects": {"0": "text", ...}}.
"""
import json
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.pdu import ExceptionResponse


def run(client, op):
    fc, address, unit = op["fc"], op["address"], op.get("unit", 1)
    count, values = op.get("count", 1), op.get("values", [])
    if fc == 1:
        r = client.read_coils(address, count, slave=unit)
    elif fc == 2:
        r = client.read_discrete_inputs(address, count, slave=unit)
    elif fc == 3:
        r = client.read_holding_registers(address, count, slave=unit)
    elif fc == 4:
        r = client.read_input_registers(address, count, slave=unit)
    elif fc == 5:
        r = client.write_coil(address, bool(values[0]), slave=unit)
    elif fc == 6:
        r = client.write_register(address, values[0], slave=unit)
    elif fc == 15:
        r = client.write_coils(address, [bool(v) for v in values], slave=unit)
    elif fc == 16:
        r = client.write_registers(address, values, slave=unit)
    elif fc == 43:
        r = client.execute(ReadDeviceInformationRequest(read_code=op["read_code"], object_id=op["object_id"],
                                                        slave=unit))
    else:
        return {"ok": False, "error": "unknown function"}
    if isinstance(r, ExceptionResponse):
        return {"ok": False, "exception": r.exception_code}
    if r.isError():
        return {"ok": False, "error": str(r)}
    if fc in (1, 2):
        return {"ok": True, "values": [int(b) for b in r.bits[:count]]}
    if fc in (3, 4):
        return {"ok": True, "values": list(r.registers)}
    if fc == 43:
        return {"ok": True, "conformity": r.conformity,
                "objects": {str(k): v.decode("ascii") for k, v in r.information.items()}}
    return {"ok": True}


def main():
    port, ops = int(sys.argv[1]), json.loads(sys.argv[2])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    if not client.connect():
        print(json.dumps({"ok": False, "error": "cannot connect"}))
        return 1
    for op in ops:
        try:
            print(json.dumps(run(client, op)), flush=True)
        except Exception as e:  # a closed connection, a timeout
            print(json.dumps({"ok": False, "error": repr(e)}), flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
