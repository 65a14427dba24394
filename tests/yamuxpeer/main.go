// Command yamuxpeer runs the reference yamux implementation over TCP for the interop tests of
// src/mux. It never ships with zolmer.
//
// In the server role it listens, prints "listening HOST:PORT" on stdout and runs one yamux
// session per accepted connection; in the client role it dials and runs one session. In both
// roles every stream the other side opens starts with one command line; see serve below.
//
// In the agent role it is a minimal tunnel agent of its own, written only from the wire contract:
// it dials a relay's plain control port, registers one route on the first stream it opens,
// prints the relay's answer line, then connects every stream the relay opens to the route's
// local target, after the route name line that starts it.
package main

import (
	"bufio"
	"bytes"
	"errors"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

// The test pattern: byte o of a stream with seed s is table[(o + s*7919) % len(table)]. The C++
// side builds the same table.
const patternLen = 65521

var table = func() []byte {
	t := make([]byte, patternLen)
	x := uint32(1)
	for i := range t {
		x = x*1103515245 + 12345
		t[i] = byte(x >> 24)
	}
	return t
}()

func pattern(buf []byte, seed, offset uint64) {
	pos := int((offset + seed*7919) % patternLen)
	for n := 0; n < len(buf); {
		c := copy(buf[n:], table[pos:])
		n += c
		pos = 0
	}
}

func writePattern(w io.Writer, n, seed uint64) error {
	buf := make([]byte, 48*1024)
	for off := uint64(0); off < n; {
		chunk := uint64(len(buf))
		if n-off < chunk {
			chunk = n - off
		}
		pattern(buf[:chunk], seed, off)
		if _, err := w.Write(buf[:chunk]); err != nil {
			return err
		}
		off += chunk
	}
	return nil
}

// readPattern reads to the end of r and checks that it carried exactly n pattern bytes.
func readPattern(r io.Reader, n, seed uint64) error {
	buf := make([]byte, 40*1024)
	want := make([]byte, len(buf))
	off := uint64(0)
	for {
		k, err := r.Read(buf)
		if k > 0 {
			pattern(want[:k], seed, off)
			if !bytes.Equal(buf[:k], want[:k]) {
				return fmt.Errorf("corrupt data at offset %d", off)
			}
			off += uint64(k)
			if off > n {
				return fmt.Errorf("more than %d bytes", n)
			}
		}
		if err == io.EOF {
			break
		}
		if err != nil {
			return fmt.Errorf("after %d bytes: %v", off, err)
		}
	}
	if off != n {
		return fmt.Errorf("got %d bytes, want %d", off, n)
	}
	return nil
}

// results holds what the "watch" and "drain" commands saw, for "result" to report.
type results struct {
	mu   sync.Mutex
	cond *sync.Cond
	m    map[string]string
}

func newResults() *results {
	r := &results{m: map[string]string{}}
	r.cond = sync.NewCond(&r.mu)
	return r
}

func (r *results) set(key, value string) {
	r.mu.Lock()
	r.m[key] = value
	r.mu.Unlock()
	r.cond.Broadcast()
}

// get waits up to 20 s for key to be set.
func (r *results) get(key string) string {
	timer := time.AfterFunc(20*time.Second, r.cond.Broadcast)
	defer timer.Stop()
	deadline := time.Now().Add(20 * time.Second)
	r.mu.Lock()
	defer r.mu.Unlock()
	for {
		if v, ok := r.m[key]; ok {
			return v
		}
		if time.Now().After(deadline) {
			return "timeout"
		}
		r.cond.Wait()
	}
}

type peer struct {
	session *yamux.Session
	results *results
}

func errText(err error) string {
	if err == io.EOF {
		return "EOF"
	}
	return err.Error()
}

// readAll reads to the end or the first error and reports how it ended and how many bytes came.
func readAll(r io.Reader) string {
	n, err := io.Copy(ioutil.Discard, r)
	if err == nil {
		err = io.EOF
	}
	return fmt.Sprintf("%s %d", errText(err), n)
}

func (p *peer) serve(s *yamux.Stream) {
	br := bufio.NewReaderSize(s, 64*1024)
	line, err := br.ReadString('\n')
	if err != nil {
		// Leave the stream as it is: the tests that send no command drive the stream by hand.
		return
	}
	f := strings.Fields(line)
	if len(f) == 0 {
		s.Close()
		return
	}
	reply := func(format string, args ...interface{}) {
		fmt.Fprintf(s, format+"\n", args...)
		s.Close()
	}
	num := func(i int) uint64 {
		if len(f) <= i {
			return 0
		}
		v, _ := strconv.ParseUint(f[i], 10, 64)
		return v
	}
	switch f[0] {
	case "echo":
		io.CopyBuffer(s, br, make([]byte, 64*1024))
		s.Close()
	case "source":
		if err := writePattern(s, num(1), num(2)); err != nil {
			log.Printf("source: %v", err)
		}
		s.Close()
	case "sink":
		if err := readPattern(br, num(1), num(2)); err != nil {
			reply("error: %v", err)
			return
		}
		reply("ok")
	case "bulk":
		if err := p.bulk(int(num(1)), num(2)); err != nil {
			reply("error: %v", err)
			return
		}
		reply("ok")
	case "watch":
		io.WriteString(s, "ready\n")
		p.results.set(f[1], readAll(br))
	case "result":
		reply("%s", p.results.get(f[1]))
	case "goaway":
		if err := p.session.GoAway(); err != nil {
			reply("error: %v", err)
			return
		}
		reply("ok")
	case "ping":
		if _, err := p.session.Ping(); err != nil {
			reply("error: %v", err)
			return
		}
		reply("ok")
	case "open":
		reply("%s", p.openEcho())
	case "numstreams":
		reply("%d", p.session.NumStreams())
	case "close":
		p.session.Close()
	case "hold":
	default:
		reply("error: unknown command %q", f[0])
	}
}

// openEcho opens a stream to the other side, asks it to echo and checks the answer.
func (p *peer) openEcho() string {
	s, err := p.session.OpenStream()
	if err != nil {
		return "error: " + err.Error()
	}
	defer s.Close()
	if _, err := io.WriteString(s, "echo\nhello"); err != nil {
		return "error: " + err.Error()
	}
	buf := make([]byte, 5)
	if _, err := io.ReadFull(s, buf); err != nil {
		return "error: " + err.Error()
	}
	if string(buf) != "hello" {
		return "error: got " + strconv.Quote(string(buf))
	}
	return "ok"
}

// bulk opens n streams to the other side at once; on each it sends bytes pattern bytes behind
// an "echo" command and checks that the same bytes come back. Each stream is closed only once
// everything came back: this implementation's Read gives up early on a stream it has closed.
func (p *peer) bulk(n int, size uint64) error {
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		go func(seed uint64) {
			s, err := p.session.OpenStream()
			if err != nil {
				errs <- err
				return
			}
			defer s.Close()
			werr := make(chan error, 1)
			go func() {
				if _, err := io.WriteString(s, "echo\n"); err != nil {
					werr <- err
					return
				}
				werr <- writePattern(s, size, seed)
			}()
			if err := readPattern(io.LimitReader(s, int64(size)), size, seed); err != nil {
				errs <- fmt.Errorf("stream %d: %v", seed, err)
				return
			}
			if err := <-werr; err != nil {
				errs <- err
				return
			}
			// Closing ends the echo; its end of the stream must follow.
			s.Close()
			if n, err := s.Read(make([]byte, 1)); n != 0 || err != io.EOF {
				errs <- fmt.Errorf("stream %d: more after the echo (%d, %v)", seed, n, err)
				return
			}
			errs <- nil
		}(uint64(i))
	}
	var all []error
	for i := 0; i < n; i++ {
		if err := <-errs; err != nil {
			all = append(all, err)
		}
	}
	if len(all) > 0 {
		return fmt.Errorf("%d of %d streams failed, first: %v", len(all), n, all[0])
	}
	return nil
}

func run(conn net.Conn, client bool, config *yamux.Config) {
	var session *yamux.Session
	var err error
	if client {
		session, err = yamux.Client(conn, config)
	} else {
		session, err = yamux.Server(conn, config)
	}
	if err != nil {
		log.Fatal(err)
	}
	p := &peer{session: session, results: newResults()}
	for {
		s, err := session.AcceptStream()
		if err != nil {
			log.Printf("session ended: %v", err)
			session.Close()
			return
		}
		go p.serve(s)
	}
}

func main() {
	role := flag.String("role", "server", "client or server")
	listen := flag.String("listen", "127.0.0.1:0", "server: address to listen on")
	connect := flag.String("connect", "", "client: address to dial")
	backlog := flag.Int("backlog", 256, "accept backlog")
	keepalive := flag.Duration("keepalive", 0, "keep-alive interval, 0 for none")
	writeTimeout := flag.Duration("write-timeout", 10*time.Second, "connection write timeout")
	window := flag.Uint("window", 256*1024, "maximum stream window")
	token := flag.String("token", "", "agent: the relay's token")
	route := flag.String("route", "", "agent: NAME=HOST:PORT")
	flag.Parse()

	log.SetPrefix("yamuxpeer: ")
	config := yamux.DefaultConfig()
	config.AcceptBacklog = *backlog
	config.EnableKeepAlive = *keepalive > 0
	if *keepalive > 0 {
		config.KeepAliveInterval = *keepalive
	}
	config.ConnectionWriteTimeout = *writeTimeout
	config.MaxStreamWindowSize = uint32(*window)

	switch *role {
	case "agent":
		conn, err := net.Dial("tcp", *connect)
		if err != nil {
			log.Fatal(err)
		}
		agent(conn, config, *token, *route)
	case "client":
		conn, err := net.Dial("tcp", *connect)
		if err != nil {
			log.Fatal(err)
		}
		run(conn, true, config)
	case "server":
		ln, err := net.Listen("tcp", *listen)
		if err != nil {
			log.Fatal(err)
		}
		fmt.Printf("listening %s\n", ln.Addr())
		os.Stdout.Sync()
		for {
			conn, err := ln.Accept()
			if err != nil {
				if errors.Is(err, net.ErrClosed) {
					return
				}
				log.Fatal(err)
			}
			go run(conn, false, config)
		}
	default:
		log.Fatalf("unknown role %q", *role)
	}
}

// agent registers one route and serves the relay's streams until the session ends.
func agent(conn net.Conn, config *yamux.Config, token, route string) {
	name, target, ok := strings.Cut(route, "=")
	if !ok {
		log.Fatalf("bad route %q", route)
	}
	session, err := yamux.Client(conn, config)
	if err != nil {
		log.Fatal(err)
	}
	first, err := session.Open()
	if err != nil {
		log.Fatal(err)
	}
	reg := fmt.Sprintf(`{"token":%q,"routes":[{"name":%q,"target":%q}],"agent":{"version":"yamuxpeer"}}`+"\n",
		token, name, target)
	if _, err := first.Write([]byte(reg)); err != nil {
		log.Fatal(err)
	}
	ack, err := bufio.NewReader(first).ReadString('\n')
	if err != nil {
		log.Fatal(err)
	}
	first.Close()
	fmt.Printf("ack %s", ack)
	os.Stdout.Sync()
	for {
		s, err := session.Accept()
		if err != nil {
			return
		}
		go func(s net.Conn) {
			defer s.Close()
			// The route name comes first, read a byte at a time so nothing after it is consumed.
			var line []byte
			b := make([]byte, 1)
			for {
				if _, err := io.ReadFull(s, b); err != nil {
					return
				}
				if b[0] == '\n' {
					break
				}
				line = append(line, b[0])
			}
			if string(line) != name {
				return
			}
			local, err := net.Dial("tcp", target)
			if err != nil {
				return
			}
			defer local.Close()
			done := make(chan struct{}, 2)
			go func() { io.Copy(local, s); done <- struct{}{} }()
			go func() { io.Copy(s, local); done <- struct{}{} }()
			<-done
		}(s)
	}
}
