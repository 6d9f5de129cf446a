module quorvel.bench/goserver

go 1.19
