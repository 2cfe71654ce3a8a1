-- A refund record: acknowledged at once, one log line per request.
wrk.method = "POST"
wrk.body = '{"game_id":7,"user_id":42,"refund_id":"r-20261215-0001"}'
wrk.headers["Content-Type"] = "application/json"
