-- A route's request at a set pace: wrk ... -s paced.lua URL -- DELAY_MS ROUTE_SCRIPT
-- Each connection waits before every request, its first included, a whole number of
-- milliseconds drawn evenly from 0 to 2 x DELAY_MS: DELAY_MS on average, so C connections offer
-- about C x 1000 / DELAY_MS requests per second, less the time each waits for its reply. The draw
-- keeps the connections from sending in step, as they would with one fixed wait each.
-- ROUTE_SCRIPT (refund.lua, empty_post.lua) sets the request itself.
local delay_ms

function init(args)
  delay_ms = tonumber(args[1])
  dofile(args[2])
  math.randomseed(os.time())
end

function delay()
  return math.random(0, 2 * delay_ms)
end
