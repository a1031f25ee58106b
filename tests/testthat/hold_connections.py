# Opens `count` connections to 127.0.0.1:`port` and holds them, for the native server's tests:
#   headers: sends part of a request's headers, then nothing more;
#   body:    sends a POST's headers and part of its body, then nothing more;
#   served:  sends GET /health on every connection (all open at once), reads each answer, and
#            asks again on each once all have answered, keeping them alive.
# Prints "ready <open>" when they are held (after "answered <n>" in served mode), then holds
# them until its stdin closes or 120 s pass. Loopback only; raises its own open-file limit.
import resource, select, socket, sys, time

port, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < count + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))

heads = {
    "headers": b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",
    "body": b"POST /predict HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 100000\r\n\r\n[{\"Sepal.Length\": 5.1, ",
    "served": b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
}
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(heads[mode])
    held.append(s)

def read_answers(sockets):
    answered = 0
    for s in sockets:
        data = b""
        try:
            while b'{"status":"ok"}' not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        answered += data.startswith(b"HTTP/1.1 200")
    return answered

if mode == "served":
    first = read_answers(held)
    for s in held:
        s.sendall(heads[mode])
    print("answered %d %d" % (first, read_answers(held)), flush=True)
print("ready %d" % len(held), flush=True)
deadline = time.time() + 120
while time.time() < deadline:
    ready, _, _ = select.select([sys.stdin], [], [], 1)
    if ready and not sys.stdin.readline():
        break
