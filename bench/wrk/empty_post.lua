-- A POST with an empty body: the greeting, one log line per request.
wrk.method = "POST"
wrk.body = ""
wrk.headers["Content-Length"] = "0"
