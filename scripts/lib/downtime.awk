# The legacy agent's downtime in seconds, from a plug-in log at DEBUG level:
# from the first "Stopping service" line to the last "Starting service" line,
# by their time of day (the second field, HH:MM:SS.ffffff).
function at(t, p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
{ sub(/\r$/, "") }
/Stopping service / && first == "" { first = at($2) }
/Starting service / { last = at($2) }
END { printf "%.1f\n", last - first }
