-- wrk script part for tunnelbench's many-session phases: requests rotate over the Host names in
-- TB_HOSTS (space-separated), so every connection spreads its requests over every name. Each
-- request is formatted once per thread, in init; run.sh appends this file to report.lua.
local reqs, n, i = {}, 0, 0

function init(args)
  for h in string.gmatch(os.getenv("TB_HOSTS") or "", "%S+") do
    n = n + 1
    reqs[n] = wrk.format("GET", wrk.path, { Host = h })
  end
  if n == 0 then error("TB_HOSTS names no host") end
end

function request()
  i = i % n + 1
  return reqs[i]
end
