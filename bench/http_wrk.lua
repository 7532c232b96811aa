-- Load script for the local HTTP server:
--   wrk -t2 -c60 -d10s -s bench/http_wrk.lua [-H "Cookie: _zovraSessionId_=ID"] URL
-- Every request asks the server to close its connection: the server keeps
-- at most 50 live connections and holds an idle kept-alive one for 30 s,
-- so 60 persistent connections would leave 10 waiting out the whole run.
wrk.headers["Connection"] = "close"

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "zovra-wrk requests=%d rps=%.0f connect=%d read=%d write=%d timeout=%d non2xx3xx=%d p99ms=%.2f\n",
    summary.requests, summary.requests / (summary.duration / 1e6), e.connect, e.read, e.write, e.timeout,
    e.status, latency:percentile(99) / 1000))
end
