"""The transfers of the throughput benchmarks written as a Python user would with pyserial, polling
its queue counts as SendFromFile and ReadToFile poll theirs: a 128-byte chunk whenever half of a
256-byte transmit queue is free, and reads of what waits, up to 512 bytes at a time, into a file.

    pyserial_transfer.py send|receive PORT FILE BYTES

PORT is a device path or a pyserial URL (socket://HOST:PORT). A socket has no count of bytes waiting to
go (pyserial's write sends them at once) and tells only whether something waits to be read, so there
the send writes each chunk and the receive reads up to 512 bytes whenever something waits.

Started by korvane-bench: it opens the port, prints "ready", waits for "go" on its standard input,
transfers, and prints "done N" with the number of bytes moved. A silence of 10 s ends a transfer.
"""
import sys
import time

import serial

CHUNK = 128
TRANSMIT_QUEUE = 256
READ_SIZE = 512
SILENCE = 10.0


def is_url(port):
    return not isinstance(port, serial.Serial)


def out_waiting(port):
    return 0 if is_url(port) else port.out_waiting


def send(port, path):
    total = 0
    with open(path, "rb") as source:
        waited = None
        while True:
            if TRANSMIT_QUEUE - out_waiting(port) >= CHUNK:
                waited = None
                chunk = source.read(CHUNK)
                if not chunk:
                    return total
                total += port.write(chunk)
            elif waited is None:
                waited = time.monotonic()
            elif time.monotonic() - waited > SILENCE:
                return total


def receive(port, path, wanted):
    total = 0
    with open(path, "wb") as target:
        waited = None
        while total < wanted:
            waiting = port.in_waiting
            if waiting:
                waited = None
                data = port.read(READ_SIZE if is_url(port) else min(waiting, READ_SIZE))
                target.write(data)
                total += len(data)
            elif waited is None:
                waited = time.monotonic()
            elif time.monotonic() - waited > SILENCE:
                break
    return total


def main():
    direction, device, path, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    # timeout=0: reads return what is there; write_timeout=None: a write waits until all is taken.
    if "://" in device:
        port = serial.serial_for_url(device, timeout=0, write_timeout=None)
    else:
        port = serial.Serial(device, 115200, bytesize=8, parity="N", stopbits=1, timeout=0, write_timeout=None)
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return 1
    moved = send(port, path) if direction == "send" else receive(port, path, count)
    print("done %d" % moved, flush=True)
    port.close()
    return 0 if moved == count else 1


if __name__ == "__main__":
    sys.exit(main())
