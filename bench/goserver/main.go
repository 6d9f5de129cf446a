// A plain Go HTTP server with the start-up shape of the application's headless mode:
// it listens on 127.0.0.1 at a port the system picks, logs the same "listening on" line
// and answers /healthz. The start-up benchmark times it beside the application.
package main

import (
	"log"
	"net"
	"net/http"
)

func main() {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.Write([]byte(`{"status":"ok"}`))
	})
	log.Printf("HTTP server listening on %s", ln.Addr())
	log.Fatal(http.Serve(ln, mux))
}
