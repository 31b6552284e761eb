ALTER TABLE t ADD COLUMN c INT REFERENCES p(id)
ALTER TABLE t1 DISABLE TRIGGER ALL
ALTER TABLE t1 DISABLE TRIGGER t1
ALTER TABLE t1 DROP COLUMN t1
ALTER TABLE t1 ENABLE TRIGGER ALL
ALTER TABLE t1 ENABLE TRIGGER t1
ALTER TABLE t1 RENAME COLUMN t1 TO t1
ALTER TABLE t1 RENAME TO t1
BEGIN READ ONLY
BEGIN READ ONLY, READ WRITE
BEGIN TRANSACTION
COMMIT
COMMIT AND CHAIN
CREATE INDEX IF NOT EXISTS memory_similarity_edges_dst ON memory_similarity_edges (dst_id)
CREATE INDEX IF NOT EXISTS memory_similarity_policies_region ON memory_similarity_policies (region_id, src_id)
CREATE INDEX IF NOT EXISTS t1 ON t1 (region_id, id)
CREATE INDEX IF NOT EXISTS t1_ann ON t1 USING ann (embedding) WITH (metric = 't1', filters = 'region_id,kind')
CREATE INDEX IF NOT EXISTS t1_ann ON t1 USING ann (embedding) WITH (metric = 'x', filters = 'region_id,kind')
CREATE INDEX IF NOT EXISTS t1_jsonb ON t1 USING gin (payload) WITH (ops = 'jsonb_path_ops')
CREATE INDEX IF NOT EXISTS t1_rk ON t1 (region_id, kind)
CREATE INDEX MYIDX ON t (b)
CREATE INDEX ON t (a)
CREATE INDEX i ON t ((a))
CREATE INDEX i ON t (a COLLATE NOCASE, lower(b))
CREATE TABLE IF NOT EXISTS memory_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,kind TEXT NOT NULL,weight REAL DEFAULT 1.0,evidence_ref JSONB,PRIMARY KEY (src_id, dst_id, kind))
CREATE TABLE IF NOT EXISTS memory_idempotency (region_id INTEGER NOT NULL,kind TEXT NOT NULL,key_mac TEXT NOT NULL,request_mac TEXT NOT NULL,atom_id INTEGER NOT NULL,PRIMARY KEY (region_id, kind, key_mac))
CREATE TABLE IF NOT EXISTS memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)
CREATE TABLE IF NOT EXISTS memory_regions (id INTEGER PRIMARY KEY,name TEXT UNIQUE NOT NULL,embedding_dim INTEGER NOT NULL,embedding_metric TEXT NOT NULL,model_id TEXT NOT NULL,encrypted INTEGER NOT NULL DEFAULT 0,rsk_slot INTEGER,rsk_gen INTEGER,created_at TIMESTAMP NOT NULL,metadata JSONB)
CREATE TABLE IF NOT EXISTS memory_similarity_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,PRIMARY KEY (src_id, dst_id))
CREATE TABLE IF NOT EXISTS memory_similarity_policies (region_id INTEGER NOT NULL,src_id INTEGER PRIMARY KEY,neighbors INTEGER NOT NULL,max_distance REAL NOT NULL,kinds JSONB NOT NULL)
CREATE TABLE IF NOT EXISTS t1 (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,embedding VECTOR(3) NOT NULL,payload JSONB NOT NULL,text_content TEXT,score REAL DEFAULT 0,confidence REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)
CREATE TABLE IF NOT EXISTS t1 (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,sealed BLOB NOT NULL,key_slot INTEGER NOT NULL,key_gen INTEGER NOT NULL,score REAL DEFAULT 0,confidence REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)
CREATE TABLE t (id INTEGER PRIMARY KEY, Email TEXT UNIQUE)
CREATE TABLE t (id INTEGER, PRIMARY KEY (ID))
CREATE TABLE t AS SELECT 1
CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()
CREATE UNIQUE INDEX IF NOT EXISTS memory_idempotency_atom ON memory_idempotency (atom_id)
CREATE UNIQUE INDEX i ON t (a) NULLS NOT DISTINCT
CREATE VIEW v (A, B) AS select a, b from t
CREATE VIEW v AS SELECT * FROM t WHERE a > 1
CREATE t1INDEX t1 ON t1 (1, 2)
DELETE FROM Missing
DELETE FROM a, b
DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = $3
DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'
DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND dst_id IN (SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1)
DELETE FROM memory_edges WHERE src_id IN (1, 2) OR dst_id IN (1, 2)
DELETE FROM memory_edges WHERE src_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (1, 2)) OR dst_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (1, 2))
DELETE FROM memory_edges WHERE src_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (t1)) OR dst_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (t1))
DELETE FROM memory_edges WHERE src_id IN (SELECT id FROM t1 WHERE region_id = $1) OR dst_id IN (SELECT id FROM t1 WHERE region_id = $1)
DELETE FROM memory_idempotency WHERE atom_id IN (1, 2)
DELETE FROM memory_idempotency WHERE atom_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (1, 2))
DELETE FROM memory_idempotency WHERE atom_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (t1))
DELETE FROM memory_idempotency WHERE region_id = $1
DELETE FROM memory_idempotency WHERE region_id = $1 AND atom_id IN (1, 2)
DELETE FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND key_mac = $3
DELETE FROM memory_meta WHERE key = $1
DELETE FROM memory_regions WHERE id = $1
DELETE FROM memory_similarity_edges WHERE src_id = $1
DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2
DELETE FROM memory_similarity_edges WHERE src_id IN (1, 2)
DELETE FROM memory_similarity_edges WHERE src_id IN (1, 2) OR dst_id IN (1, 2)
DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (1, 2)) OR dst_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (1, 2))
DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (t1)) OR dst_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (t1))
DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT id FROM t1 WHERE region_id = $1) OR dst_id IN (SELECT id FROM t1 WHERE region_id = $1)
DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT src_id FROM memory_similarity_policies WHERE region_id = $1)
DELETE FROM memory_similarity_edges WHERE src_id NOT IN (SELECT src_id FROM memory_similarity_policies)
DELETE FROM memory_similarity_policies WHERE region_id = $1
DELETE FROM memory_similarity_policies WHERE src_id = $1
DELETE FROM memory_similarity_policies WHERE src_id IN (1, 2)
DELETE FROM memory_similarity_policies WHERE src_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (1, 2))
DELETE FROM memory_similarity_policies WHERE src_id IN (SELECT id FROM t1 WHERE region_id = $1 AND id IN (t1))
DELETE FROM t
DELETE FROM t AS a WHERE EXISTS (SELECT 1 FROM s WHERE s.id = a.id)
DELETE FROM t AS a WHERE EXISTS (SELECT 1 FROM t WHERE t.k = a.k)
DELETE FROM t USING u
DELETE FROM t1
DELETE FROM t1 WHERE id = $1
DELETE FROM t1 WHERE id IN (1, 2)
DELETE FROM t1 WHERE region_id = $1
DELETE FROM t1 WHERE region_id = $1 AND id IN (1, 2)
DELETE FROM t1 WHERE region_id = $1 AND id IN (t1)
DELETE FROM t3
DROP MATERIALIZED VIEW m CASCADE
DROP MATERIALIZED VIEW mv
DROP SCHEMA s
DROP TABLE IF EXISTS a CASCADE
DROP VIEW t1
EXPLAIN (ANALYZE false) SELECT 1
EXPLAIN (ANALYZE, ANALYZE) SELECT 1
EXPLAIN (BUFFERS) SELECT 1
EXPLAIN DELETE FROM Missing
EXPLAIN DELETE FROM t
EXPLAIN INSERT INTO Users VALUES (1), (2), (3)
INSERT INTO Items (Id, Name) VALUES (1, 'a')
INSERT INTO Users VALUES (1), (2), (3)
INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (src_id, dst_id, kind) DO UPDATE SET weight = excluded.weight, evidence_ref = excluded.evidence_ref
INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES ($1, $2, $3, $4, $5)
INSERT INTO memory_meta (key, value) VALUES ($1, $2)
INSERT INTO memory_meta (key, value) VALUES ('next_atom_id', 1) ON CONFLICT (key) DO NOTHING
INSERT INTO memory_meta (key, value) VALUES ('next_region_id', 1) ON CONFLICT (key) DO NOTHING
INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, created_at, metadata) VALUES ($1, $2, $3, $4, $5, 0, CURRENT_TIMESTAMP, NULL)
INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen, created_at, metadata) VALUES ($1, $2, $3, $4, $5, 1, $6, $7, CURRENT_TIMESTAMP, NULL)
INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ($1, $2)
INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, kinds) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (src_id) DO UPDATE SET region_id = $1, neighbors = $3, max_distance = $4, kinds = $5
INSERT INTO t DEFAULT VALUES
INSERT INTO t SELECT * FROM u LIMIT 3
INSERT INTO t SELECT * FROM x
INSERT INTO t VALUES ((SELECT 1))
INSERT INTO t VALUES (1) FETCH FIRST 1 ROWS ONLY
INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = (SELECT 1)
INSERT INTO t VALUES (1) ORDER BY 1
INSERT INTO t WITH x AS (SELECT 1) SELECT * FROM x
INSERT INTO t WITH x AS (SELECT 1) VALUES (1)
INSERT INTO t1 (id, region_id, kind, embedding, payload, text_content, score, confidence, access_count, immutable, created_at, accessed_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0, $9, $10, CURRENT_TIMESTAMP, $11)
INSERT INTO t1 (id, region_id, kind, embedding, payload, text_content, score, confidence, access_count, immutable, created_at, accessed_at, expires_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)
INSERT INTO t1 (id, region_id, kind, sealed, key_slot, key_gen, score, confidence, access_count, immutable, created_at, accessed_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0, $9, $10, CURRENT_TIMESTAMP, $11)
INSERT INTO t1 (id, region_id, kind, sealed, key_slot, key_gen, score, confidence, access_count, immutable, created_at, accessed_at, expires_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)
INSERT OR REPLACE INTO t VALUES (1)
RELEASE SAVEPOINT b
RELEASE SAVEPOINT name
ROLLBACK
ROLLBACK AND CHAIN
ROLLBACK TO SAVEPOINT a
ROLLBACK TO SAVEPOINT name
ROLLBACK TO SAVEPOINT s
SAVEPOINT A
SAVEPOINT a
SAVEPOINT b
SAVEPOINT name
SAVEPOINT s
SELECT $1 FROM t
SELECT (SELECT 1)
SELECT (SELECT max(b) FROM u) FROM t
SELECT *
SELECT * FROM (SELECT 1 AS a) AS d JOIN (SELECT 2 AS b) AS e ON true
SELECT * FROM (SELECT 1)
SELECT * FROM (SELECT 1) AS s(a)
SELECT * FROM JSON_ARRAY_ELEMENTS(NULL)
SELECT * FROM Missing_Table
SELECT * FROM a, b
SELECT * FROM c
SELECT * FROM d
SELECT * FROM f()
SELECT * FROM f(a => 1)
SELECT * FROM generate_series(1, 3) AS g
SELECT * FROM t
SELECT * FROM t AS T1
SELECT * FROM t GROUP BY a
SELECT * FROM t WHERE a > 1
SELECT * FROM t1
SELECT * FROM t1, t2
SELECT * FROM u LIMIT 3
SELECT * FROM x
SELECT 1
SELECT 1 FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to' LIMIT 1
SELECT 1 FROM t1 WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3) LIMIT 1
SELECT 1 UNION SELECT 1.0
SELECT 1 WHERE 1 = 0
SELECT 1.0
SELECT 2
SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1
SELECT CAST(payload AS TEXT) FROM t1 WHERE id = $1 AND region_id = $2 AND immutable = 0 AND (expires_at IS NULL OR expires_at > $3)
SELECT COUNT(*) FROM memory_similarity_edges WHERE src_id = $1
SELECT COUNT(*) FROM t HAVING COUNT(*) > 10
SELECT COUNT(*) FROM t1 WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2)
SELECT COUNT(*) FROM t1 WHERE region_id = $1 AND immutable = 0
SELECT COUNT(*), MAX(price) FROM t WHERE qty > 5
SELECT COUNT(*), ROW_NUMBER() OVER () FROM t GROUP BY a
SELECT DISTINCT a FROM t LIMIT 2 OFFSET 1
SELECT T.a FROM t
SELECT a + 1 AS x, b FROM t
SELECT a + 1, CASE WHEN b THEN 1 ELSE 2 END FROM t
SELECT a AS Total FROM t ORDER BY total
SELECT a AS x, b + 1 FROM t
SELECT a AS x, b AS X FROM t ORDER BY X
SELECT a AS x, b FROM t ORDER BY x, b + 1
SELECT a FROM t
SELECT a FROM t LIMIT (SELECT 1)
SELECT a FROM t UNION SELECT b FROM u ORDER BY a
SELECT a, a FROM t
SELECT a, b FROM t GROUP BY a
SELECT a, b FROM t WHERE a = 1 AND b > 5
SELECT b FROM u ORDER BY a
SELECT b, a FROM t
SELECT c, b, a FROM t
SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1
SELECT dst_id, kind, weight FROM memory_edges WHERE src_id = $1 LIMIT t1
SELECT e.src_id FROM memory_edges e JOIN t1 a ON a.id = e.src_id AND a.region_id = $1 WHERE e.kind = $2 AND e.dst_id IN (t1)
SELECT e.src_id, e.dst_id FROM memory_similarity_edges e JOIN memory_similarity_policies p ON p.src_id = e.src_id WHERE p.region_id = $1
SELECT e.src_id, e.dst_idt1 FROM memory_edges e JOIN t1 src ON src.id = e.src_id JOIN t1 dst ON dst.id = e.dst_id WHERE e.kind = 'supersedes' AND e.dst_id IN (1, 2) AND src.region_id = $t1 AND dst.region_id = $t1 AND (src.expires_at IS NULL OR src.expires_at > $t1) AND (dst.expires_at IS NULL OR dst.expires_at > $t1)
SELECT embedding, access_count, created_at FROM t1 WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)
SELECT grp, COUNT(*)
SELECT grp, SUM(v) FROM t WHERE v BETWEEN 1 AND 5 GROUP BY grp
SELECT id FROM c WHERE id < 10
SELECT id FROM t1 WHERE id = $1
SELECT id FROM t1 WHERE region_id = $1
SELECT id FROM t1 WHERE region_id = $1 AND id = $2 AND (expires_at IS NULL OR expires_at > $3)
SELECT id FROM t1 WHERE region_id = $1 AND id IN (1, 2)
SELECT id FROM t1 WHERE region_id = $1 AND id IN (1, 2) AND (expires_at IS NULL OR expires_at > $2)
SELECT id FROM t1 WHERE region_id = $1 AND id IN (1, 2) AND immutable = 1
SELECT id FROM t1 WHERE region_id = $1 AND id IN (t1) AND immutable = 1 ORDER BY id
SELECT id FROM t1 WHERE region_id = $1 AND immutable = 0 AND access_count = 0 AND created_at < $2
SELECT id FROM t1 WHERE region_id = $1 AND immutable = 0 AND expires_at IS NOT NULL AND expires_at <= $2
SELECT id FROM t1 WHERE region_id = $1 AND immutable = 0 AND payload @> CAST($2 AS JSONB)
SELECT id FROM t1 WHERE region_id = $1 AND immutable = 0 AND score < $2 AND confidence < $3
SELECT id, accessed_at, access_count FROM t1 WHERE region_id = $1 AND immutable = 0
SELECT id, embedding FROM t1 WHERE region_id = $1 AND id IN (1, 2) AND (expires_at IS NULL OR expires_at > $2)
SELECT id, embedding_dim, embedding_metric, encrypted, model_id, CAST(metadata AS TEXT) FROM memory_regions
SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions
SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions WHERE name = $1
SELECT id, embedding_dim, embedding_metric, rsk_slot, rsk_gen, model_id, CAST(metadata AS TEXT) FROM memory_regions WHERE encrypted = 1
SELECT id, key_slot, key_gen FROM t1 WHERE id IN (1, 2)
SELECT id, key_slot, key_gen FROM t1 WHERE region_id = $1
SELECT id, key_slot, key_gen FROM t1 WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2) AND id > $3 ORDER BY id LIMIT t1
SELECT id, key_slot, key_gen FROM t1 WHERE region_id = $1 AND id IN (1, 2)
SELECT id, key_slot, key_gen FROM t1 WHERE region_id = $1 AND id IN (1, 2) AND (expires_at IS NULL OR expires_at > $2)
SELECT id, key_slot, region_id, key_gen FROM t1
SELECT id, key_slot, sealed, key_gen FROM t1 WHERE region_id = $1 AND id IN (1, 2)
SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, immutable, created_at, expires_at FROM t1 WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)
SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, immutable, created_at, expires_at FROM t1 WHERE region_id = $1 AND id IN (1, 2) AND (expires_at IS NULL OR expires_at > $2)
SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, immutable, created_at, expires_at FROM t1 WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL OR expires_at > $3) ORDER BY id DESC LIMIT 1
SELECT id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen FROM t1 WHERE id IN (1, 2) AND (expires_at IS NULL OR expires_at > $t1)
SELECT id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen FROM t1 WHERE region_id = $1 ORDER BY id
SELECT id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen FROM t1 WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)
SELECT id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen FROM t1 WHERE region_id = $1 AND id IN (1, 2) AND (expires_at IS NULL OR expires_at > $2)
SELECT id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen FROM t1 WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL OR expires_at > $3) ORDER BY id DESC
SELECT id, region_id FROM t1 WHERE id IN (t1)
SELECT id, rsk_slot, rsk_gen FROM memory_regions WHERE encrypted = 1 AND rsk_slot IS NOT NULL
SELECT id, sealed, key_slot, key_gen FROM t1 WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT t1
SELECT id, sealed, key_slot, key_gen FROM t1 WHERE region_id = $1 AND id IN (1, 2) AND (expires_at IS NULL OR expires_at > $2)
SELECT id, sealed, key_slot, key_gen FROM t1 WHERE region_id = $1 AND immutable = 0 AND id > $2 ORDER BY id LIMIT t1
SELECT id, text_content FROM t1 WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT t1
SELECT id, x FROM t
SELECT id, y FROM t
SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'
SELECT key_slot, key_gen FROM t1 WHERE id = $1 AND region_id = $2 AND immutable = 0 AND (expires_at IS NULL OR expires_at > $3)
SELECT key_slot, key_gen FROM t1 WHERE region_id = $1 AND id = $2 AND (expires_at IS NULL OR expires_at > $3)
SELECT kind, key_mac, request_mac, atom_id FROM memory_idempotency WHERE region_id = $1 AND atom_id IN (1, 2)
SELECT matviewname, ispopulated, hasindexes, definition FROM pg_matviews ORDER BY matviewname
SELECT n + 1 FROM t WHERE n < 5
SELECT name FROM memory_regions WHERE id = $1
SELECT name, encrypted, rsk_slot, rsk_gen, embedding_dim, embedding_metric, model_id, CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1
SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions
SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen, CAST(metadata AS TEXT) FROM memory_regions
SELECT orders.id FROM s.orders
SELECT region_id, MAX(id) FROM t1 GROUP BY region_id
SELECT region_id, atom_id FROM memory_idempotency
SELECT region_id, kind, key_slot, key_gen, score, confidence, access_count, immutable, created_at, accessed_at, expires_at FROM t1 WHERE id = $1
SELECT region_id, kind, payload, text_content, score, confidence, access_count, immutable, created_at, accessed_at, expires_at FROM t1 WHERE id = $1
SELECT region_id, src_id FROM memory_similarity_policies WHERE src_id > $1 ORDER BY src_id LIMIT t1
SELECT request_mac, atom_id FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND key_mac = $3
SELECT sealed, access_count, created_at, key_slot, key_gen FROM t1 WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)
SELECT sealed, key_slot, key_gen FROM t1 WHERE id = $1 AND region_id = $2 AND immutable = 0 AND (expires_at IS NULL OR expires_at > $3)
SELECT src_id FROM memory_similarity_policies WHERE region_id = $1 AND src_id > $2 ORDER BY src_id LIMIT t1
SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id IN (1, 2)
SELECT src_id, neighbors, max_distance, CAST(kinds AS TEXT) FROM memory_similarity_policies WHERE region_id = $1 AND src_id IN (1, 2) ORDER BY src_id
SELECT t.* FROM t
SELECT t1 FROM t1 WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)
SELECT t1 FROM t1 WHERE region_id = $1 AND created_at > $2 AND (expires_at IS NULL OR expires_at > $3) AND id > $4 ORDER BY id LIMIT t1
SELECT t1 FROM t1 WHERE region_id = $1 AND id > $2 ORDER BY id
SELECT t1 FROM t1 WHERE region_id = $1 AND id IN (1, 2) AND (expires_at IS NULL OR expires_at > $2) ORDER BY id
SELECT t1 FROM t1 WHERE region_id = $1 ORDER BY id
SELECT t1t1 FROM memory_edges e JOIN t1 s ON s.id = e.src_id JOIN t1 d ON d.id = e.dst_id WHERE t1 ORDER BY e.src_id, e.dst_id, e.kind LIMIT $t1
SELECT total(a) FROM t
SELECT trigger_name, event_object_table AS table_name, action_timing, event_manipulation, action_orientation, action_statement FROM information_schema.triggers
SELECT value FROM memory_meta WHERE key = $1
SELECT without FROM (SELECT 1)
SELECT x FROM a JOIN b ON a.id = b.id
SELECT x, id FROM t
SELECT x.a FROM t AS x JOIN u AS x ON true
SELECT x.a FROM v AS x WHERE b < 5
SELECT z.a FROM t
SET LOCAL TIME ZONE 'Asia/Tokyo'
SET LOCAL TIME ZONE 'Europe/Paris'
SET TIME ZONE 'Asia/Tokyo'
SET TIME ZONE 'Europe/Paris'
SET TIME ZONE 'local'
SET TIME ZONE -5
SET TIME ZONE -x
SET TIME ZONE 0.0001
SET TIME ZONE 16
SET TIME ZONE 1e1
SET TIME ZONE 1e30
SET TIME ZONE 5.5
SET TIME ZONE DEFAULT
SET TIME ZONE INTERVAL '-08:00' HOUR TO MINUTE
SET TIME ZONE LOCAL
SET TIME ZONE now()
START TRANSACTION ISOLATION LEVEL SERIALIZABLE
TRUNCATE t
UPDATE Items SET Name = 'b'
UPDATE memory_idempotency SET request_mac = $4, atom_id = $5 WHERE region_id = $1 AND kind = $2 AND key_mac = $3
UPDATE memory_meta SET value = $1 WHERE key = $2
UPDATE memory_regions SET metadata = $1 WHERE id = $2
UPDATE memory_regions SET metadata = $1 WHERE id = $2 AND metadata ->> 'reembed_to_model' = $3 AND metadata ->> 'reembed_to_dim' = $4 AND metadata ->> 'reembed_to_metric' = $5 AND metadata ->> 'reembed_done_through' = $6 AND metadata ->> 'reembed_phase' = $7
UPDATE memory_regions SET metadata = NULL WHERE id = $1
UPDATE memory_regions SET model_id = $1 WHERE id = $2
UPDATE memory_regions SET model_id = $1, embedding_dim = $2, embedding_metric = $3, metadata = $4 WHERE id = $5
UPDATE t AS a SET x = 1 WHERE t.y = 2
UPDATE t AS a SET x = a.y + 1 WHERE a.id = 5
UPDATE t AS x SET a = 1 RETURNING X.*
UPDATE t SET (a, b) = (1, 2)
UPDATE t SET a = 1 FROM u
UPDATE t SET a = 1 RETURNING old.*, new.a
UPDATE t SET a = now()
UPDATE t1 SET embedding = $1 WHERE id = $2
UPDATE t1 SET payload = CAST($1 AS JSONB) WHERE id = $2 AND region_id = $3 AND immutable = 0 AND (expires_at IS NULL OR expires_at > $4)
UPDATE t1 SET score = $1 WHERE id = $2 AND region_id = $3
UPDATE t1 SET sealed = $1 WHERE id = $2
UPDATE t1 SET sealed = $1 WHERE id = $2 AND region_id = $3 AND immutable = 0 AND (expires_at IS NULL OR expires_at > $4)
UPDATE t2 SET x = 1
WITH c AS (SELECT columns FROM t WHERE p) SELECT
WITH c AS (SELECT id, v FROM items WHERE v > 0) SELECT id FROM c WHERE id < 10
WITH c(x, y) AS (SELECT 1, 2) SELECT * FROM c
WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d
WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x
WITH x AS (SELECT 1) SELECT * FROM x
WITH x AS (SELECT 1) VALUES (1)
WITH x AS (SELECT 1), X AS (SELECT 2) SELECT 1
SELECT 1;;SELECT 2;
SELECT * FROM t1, t2 JOIN t3 ON c
SELECT a UNION ALL SELECT b ORDER BY 1 LIMIT 5
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT n FROM r
INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING
UPDATE t SET a = 1
DELETE FROM t RETURNING *
SELECT a + 1 FROM t
SELECT x NOT IN (1, 2) FROM t
SELECT SUM(x) OVER (ORDER BY t ROWS UNBOUNDED PRECEDING) FROM t
SELECT COUNT(*), COUNT(*) FILTER (WHERE c) FROM t
SELECT x = ANY(ARRAY[1, 2]), x = ANY (SELECT y FROM u), x = SOME (SELECT y FROM u) FROM t
SELECT a IS NOT DISTINCT FROM b, a IS DISTINCT FROM b FROM t
SELECT CASE WHEN a THEN 1 END, CASE a WHEN 1 THEN 'x' ELSE 'y' END FROM t
SELECT a FROM t ORDER BY a NULLS LAST, b DESC NULLS FIRST
SELECT SUM(x) OVER (PARTITION BY g ORDER BY t ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t
EXPLAIN ANALYZE COMMIT
SAVEPOINT SP_One
SELECT "a""b" FROM "My Table"
CREATE INDEX i ON t (a, lower(b))
CREATE INDEX ann_i ON t USING ann (v) WITH (metric = 'cosine')
CREATE INDEX fts_i ON t USING fts (body) WITH (config = 'english')
ALTER TABLE t DISABLE TRIGGER ALL
alter table t disable trigger all
CREATE TABLE t (d INTERVAL, s TEXT)
CREATE TRIGGER tr AFTER INSERT OR UPDATE OF a, b ON t BEGIN SELECT 1; END
CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH NO DATA
create materialized view mv as select 1 with   no   data
CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH DATA
/* c */ CREATE TEMP MATERIALIZED VIEW mv AS SELECT 1 WITH NO DATA
REFRESH MATERIALIZED VIEW CONCURRENTLY MyView;
REINDEX
REINDEX DATABASE
REINDEX TABLE t
REINDEX t
REINDEX (VERBOSE) t
REINDEX CONCURRENTLY t
REINDEX DATABASE d
REINDEX SCHEMA s
REINDEX SYSTEM
REINDEX TABLE
SELECT embedding <#> query_vector FROM t
SELECT embedding < #> query_vector FROM t
SELECT doc @@_tz '$.a > 1', doc @@ _tz '$.a > 1', doc @?_TZ '$.a' FROM t
SELECT doc @@ '$.a > 1' FROM t
SELECT name COLLATE nocase FROM t
SELECT (a || b) COLLATE nocase, CAST(a AS TEXT) COLLATE nocase FROM t
CREATE TABLE t (name TEXT COLLATE NOCASE)
SET TimeZone TO 'UTC'
SET LOCAL timezone = 'UTC'
SET time_zone = 'UTC'
SET search_path = x
SET timezone = 'UTC', 'CET'
DROP TABLE a, b
TRUNCATE t CASCADE
TRUNCATE t RESTART IDENTITY
SAVEPOINT Sp1
ROLLBACK TO SAVEPOINT SP1
EXPLAIN (ANALYZE) SELECT 1
EXPLAIN (ANALYZE true) SELECT 1
SELECT * FROM "s.t"
SELECT MyTable.MyCol, "MyTable"."MyCol", a.b.c FROM t
SELECT $1, $0, $x FROM t
SELECT ? FROM t
SELECT -9223372036854775808, 9223372036854775808, -1, +1 FROM t
SELECT 1.5, 1e3, 007 FROM t
SELECT $$text;x$$, $body$ ; $body$, E'esc', 'plain' FROM t
SELECT '{"a": 1}'::jsonb, '{bad'::json, CAST(col AS JSON), JSON '{"a": 1}' FROM t
SELECT DATE 'tomorrow'
SELECT TIMESTAMP '2024-01-01 10:00'
SELECT INTERVAL 5 DAY, INTERVAL '2' YEARS, INTERVAL '1 day', INTERVAL '3' DAY, INTERVAL '1:30' HOUR TO MINUTE
SELECT INTERVAL col FROM t
SELECT a ILIKE 'x%', a LIKE 'x%', a LIKE b ESCAPE '!', a LIKE b ESCAPE E'!' FROM t
SELECT x + ANY(ARRAY[1]), x ~ ANY(ARRAY['a']) FROM t
SELECT x IN (SELECT a FROM u UNION SELECT b FROM v) FROM t
SELECT EXISTS (WITH q AS (SELECT 1) SELECT * FROM q)
SELECT NULL::mytype, NULL::vector(3), x::vector, x::vector(0), x::vector(70000), x::vector(+3) FROM t
SELECT x::float8, x::numeric(10, 2), x::float64, x::int8, x::varchar(20) FROM t
SELECT x COLLATE nocase, x COLLATE "C" FROM t
SELECT EXTRACT(DATE FROM ts), EXTRACT(YEARS FROM ts), EXTRACT(year FROM ts) FROM t
SELECT SUBSTRING(s FROM 2 FOR 3), SUBSTRING(s FROM 2), SUBSTRING(s FOR 3), SUBSTRING(s, 1, 2) FROM t
SELECT TRIM(LEADING 'x' FROM s), TRIM(BOTH FROM s), TRIM(s), TRIM(s, 'x'), TRIM(TRAILING FROM s) FROM t
SELECT POSITION('b' IN s), CEIL(x), FLOOR(x) FROM t
SELECT a IS TRUE, a IS NOT FALSE, a IS UNKNOWN FROM t
SELECT (a, b) IN ((1, 2)) FROM t
SELECT ((((a)))) FROM t
SELECT ts AT TIME ZONE 'UTC' FROM t
SELECT ARRAY[1, 2], [1, 2], a[1], a[1:2] FROM t
SELECT a SIMILAR TO 'x', a NOT SIMILAR TO 'y' FROM t
SELECT OVERLAY(a PLACING 'x' FROM 2 FOR 1) FROM t
SELECT a & b, a | b, a # b, a << 1, a >> 1, a ~ 'x', a !~ 'x', a ~* 'x', a ^ 2, a OPERATOR(pg_catalog.+) b FROM t
SELECT ~a, |/a, @a FROM t
SELECT a -> 'k', a ->> 'k', a #> '{a}', a #>> '{a}', a @> b, a <@ b, a ? 'k', a ?| b, a ?& b, a #- '{a}', a @? '$.a', a @@ '$.a' FROM t
SELECT a <-> b, a <=> b, a <#> b FROM t
SELECT count(*), COUNT(), count(*) FILTER (WHERE x > 0), COUNT(*) OVER (ORDER BY x) FROM t
SELECT sum(*), count(*, x), count(t.*) FROM t
SELECT count(DISTINCT x), count(DISTINCT x) OVER (), lower(DISTINCT x), string_agg(DISTINCT x, ',') FROM t
SELECT sum(x) FILTER (WHERE y > 0) OVER (), upper(x) FILTER (WHERE y), sum(x) FILTER (WHERE sum(y) > 0) FROM t
SELECT array_agg(x ORDER BY y), lag(x) RESPECT NULLS OVER (ORDER BY y), first_value(x) RESPECT NULLS, first_value(x) IGNORE NULLS OVER (ORDER BY y) FROM t
SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x) FROM t
SELECT f(a => 1), f(b := 2) FROM t
SELECT iif(c, 1, 2), iif(c, 1), nullif(a, b), coalesce(), coalesce(a, b) FROM t
SELECT sum(x) OVER w, sum(x) OVER (w ORDER BY t), sum(x) OVER (ORDER BY t GROUPS 1 PRECEDING) FROM t WINDOW w AS (PARTITION BY g)
SELECT sum(x) OVER (ORDER BY t ROWS 2 PRECEDING), sum(x) OVER (ORDER BY t) FROM t
SELECT s.Fn(x), Now() FROM t
SELECT CURRENT_DATE, CURRENT_TIMESTAMP, LOCALTIMESTAMP, CURRENT_TIME(3) FROM t
SELECT a FROM t ORDER BY 2, 0, -1, +1, +a
SELECT a AS x FROM t ORDER BY t.x
SELECT a FROM t LIMIT 5, 10
SELECT a FROM t LIMIT 10 OFFSET 5 ROWS
SELECT a FROM t ORDER BY ALL
WITH Sales(Amount) AS (SELECT 1) SELECT * FROM sales
WITH d AS (DELETE FROM t RETURNING * LIMIT 1) SELECT * FROM d
WITH m AS MATERIALIZED (SELECT 1), n AS NOT MATERIALIZED (SELECT 2) SELECT 1
SELECT 1 UNION SELECT 2 INTERSECT SELECT 3 EXCEPT SELECT 4 MINUS SELECT 5
(SELECT 1) UNION (SELECT 2)
VALUES (1), (2)
SELECT * FROM (VALUES (1), (2)) AS v
SELECT a FROM t FETCH FIRST 1 ROWS ONLY FOR UPDATE
SELECT a FROM t FOR UPDATE OF t NOWAIT
SELECT a FROM t FOR SHARE SKIP LOCKED
SELECT DISTINCT ON (a) a, b FROM t
SELECT a INTO new_t FROM t
SELECT a FROM t WINDOW w AS (ORDER BY a)
SELECT * FROM t WITH ORDINALITY
SELECT * FROM t TABLESAMPLE bernoulli (10)
SELECT * FROM UNNEST(ARRAY[1, 2]) AS u
SELECT * FROM (a JOIN b ON a.id = b.id)
SELECT * FROM LATERAL f(x)
SELECT * FROM a RIGHT JOIN LATERAL (SELECT 1) s ON true
SELECT * FROM a LEFT JOIN LATERAL (SELECT 1) AS s ON true
SELECT * FROM LATERAL (SELECT 1) AS s
SELECT * FROM JSON_TABLE(doc, '$.items[*]' COLUMNS (id FOR ORDINALITY, name TEXT PATH '$.name', has_x BOOLEAN EXISTS PATH '$.x', NESTED PATH '$.tags[*]' COLUMNS (tag TEXT PATH '$'))) AS jt
SELECT * FROM JSON_TABLE(doc, 42 COLUMNS (a TEXT PATH '$.a'))
SELECT * FROM t, JSON_TABLE(doc, '$' COLUMNS (a TEXT PATH '$.a'))
SELECT * FROM t JOIN JSON_TABLE(doc, '$' COLUMNS (a TEXT PATH '$.a')) AS j ON true
SELECT * FROM t JOIN u USING (id)
SELECT * FROM t NATURAL JOIN u
SELECT * FROM t JOIN u
SELECT * FROM t LEFT OUTER JOIN u ON t.a = u.a RIGHT JOIN v ON true FULL OUTER JOIN w ON true CROSS JOIN x
SELECT a, count(*) FROM t GROUP BY ALL
SELECT a, count(*) FROM t GROUP BY ROLLUP (a, b)
SELECT a, count(*) FROM t GROUP BY CUBE (a), GROUPING SETS ((a), (a, b), ())
SELECT a FROM t GROUP BY a HAVING count(*) > 1
INSERT OR IGNORE INTO t VALUES (1)
REPLACE INTO t VALUES (1)
INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT s.c DO NOTHING
INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT Uq_Name DO NOTHING
INSERT INTO t VALUES (1) ON CONFLICT (A, B) DO UPDATE SET C = 1
INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET (a, b) = (1, 2)
INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1
INSERT INTO t AS a VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v + a.v WHERE a.v < 10 RETURNING a.*
UPDATE t SET a = 1 RETURNING old.*, new.a, OLD.*
UPDATE t SET a = 1 RETURNING t.*
UPDATE t SET a = 1 RETURNING count(*)
UPDATE t SET a = 1 RETURNING row_number() OVER ()
UPDATE t SET a = 1 RETURNING (SELECT 1)
UPDATE OR IGNORE t SET a = 1
UPDATE t SET a = 1 LIMIT 1
DELETE t1, t2 FROM t1
DELETE FROM t ORDER BY a LIMIT 1
UPDATE t AS a SET x = 1 RETURNING new.x, old.x
UPDATE t AS a SET x = (SELECT 1 FROM s JOIN s ON true)
DELETE FROM t AS a WHERE EXISTS (SELECT * FROM s JOIN t ON true)
CREATE TABLE t (a INTEGER PRIMARY KEY UNIQUE, b INTEGER PRIMARY KEY NULL)
CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER, PRIMARY KEY (b))
CREATE TABLE t (a TEXT, b TEXT, UNIQUE (lower(a)), UNIQUE (a, lower(b)))
CREATE TABLE c (a INTEGER, FOREIGN KEY (A) REFERENCES P(ID) ON DELETE CASCADE, b INTEGER REFERENCES p)
CREATE TABLE t (a INTEGER DEFAULT 1 DEFAULT 2, b INTEGER CHECK (b > 0) CHECK (b < 10))
CREATE TABLE t (a INTEGER, b INTEGER GENERATED ALWAYS AS (a + 1), c INTEGER GENERATED ALWAYS AS (a * 2) STORED, d INTEGER GENERATED ALWAYS AS (a) VIRTUAL)
CREATE TABLE t (id INTEGER GENERATED ALWAYS AS IDENTITY)
CREATE TABLE t (a INTEGER, b INTEGER GENERATED ALWAYS AS (count(a)))
CREATE TABLE t (a INTEGER, b REAL GENERATED ALWAYS AS (random()))
CREATE TABLE t (d INTERVAL COLLATE BINARY)
CREATE TABLE t (n INTEGER COLLATE NOCASE)
CREATE TABLE t (a INTEGER, CONSTRAINT pos CHECK (a > 0), CONSTRAINT ck CHECK (a IN (SELECT 1)))
CREATE TABLE t (a INTEGER UNIQUE NULLS NOT DISTINCT)
CREATE TABLE t (a INTEGER) STRICT
CREATE TEMP TABLE t (a INTEGER)
CREATE TABLE IF NOT EXISTS t (v VECTOR(3) NOT NULL, j JSONB, ts TIMESTAMP WITH TIME ZONE, d DOUBLE PRECISION, c CHARACTER VARYING(10))
CREATE TABLE t (a INTEGER REFERENCES p (id) ON UPDATE SET NULL ON DELETE SET DEFAULT DEFERRABLE INITIALLY DEFERRED)
CREATE TABLE t (a INTEGER, b TEXT AS (upper(a)) STORED)
CREATE INDEX i ON t ((lower(b)) COLLATE NOCASE)
CREATE INDEX i ON t ((lower(b)) COLLATE BINARY)
CREATE INDEX i ON t (random())
CREATE INDEX i ON t (a) WHERE t.a > 0
CREATE INDEX i ON t (a) WHERE a > $1
CREATE INDEX i ON t (a) WHERE a = ANY (SELECT b FROM u)
CREATE INDEX i ON t (a) WHERE a = ANY (ARRAY[1, 2])
CREATE INDEX i ON t USING hash (a)
CREATE INDEX i ON t USING Fts (a)
CREATE INDEX i ON t USING FTSX (a)
CREATE INDEX i ON t USING GIN (doc) WITH (ops = 'JSONB_PATH_OPS')
CREATE INDEX i ON t USING GIN (doc) WITH (ops = jsonb_path_ops)
CREATE INDEX i ON t USING GIN (doc) WITH (ops = 1)
CREATE INDEX i ON t USING GIN (doc) WITH (opclass = 'x')
CREATE INDEX i ON t USING ANN (v) WITH (metric = 'IP', filters = ' Tenant , ,kind')
CREATE INDEX i ON t USING ANN (v) WITH (foo = 1)
CREATE INDEX i ON t USING ANN (v) WITH (foo = 'x')
CREATE INDEX i ON t USING FTS (body) WITH (config = 'simple')
CREATE INDEX i ON t (a) WITH (whatever = 1, 2)
CREATE INDEX CONCURRENTLY IF NOT EXISTS i ON ONLY t (a DESC NULLS LAST, b text_pattern_ops) INCLUDE (c)
ALTER TABLE t ADD COLUMN c INT, ADD COLUMN d INT
ALTER TABLE t DROP COLUMN a, DROP COLUMN b
ALTER TABLE t DROP COLUMN IF EXISTS C
ALTER TABLE t DROP COLUMN a, b
ALTER TABLE t ADD COLUMN c INT UNIQUE
ALTER TABLE t ADD COLUMN IF NOT EXISTS c TEXT DEFAULT 'x'
ALTER TABLE t DISABLE TRIGGER All
ALTER TABLE t ENABLE TRIGGER Audit_Log
ALTER TABLE t ADD CONSTRAINT c CHECK (a > 0)
ALTER TABLE t ALTER COLUMN a SET NOT NULL
ALTER TABLE t ALTER COLUMN a TYPE BIGINT
ALTER TABLE t RENAME COLUMN a TO b
ALTER TABLE t RENAME TO u
CREATE TRIGGER tr AFTER UPDATE OF A, b ON t BEGIN UPDATE t2 SET x = 1; DELETE FROM t3; END
CREATE TRIGGER tr INSTEAD OF INSERT ON v FOR EACH STATEMENT BEGIN SELECT 1; END
CREATE TRIGGER tr INSTEAD OF INSERT ON v BEGIN SELECT 1; END
CREATE TRIGGER tr BEFORE TRUNCATE ON t BEGIN SELECT 1; END
CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW WHEN new.a > 1 BEGIN INSERT INTO log VALUES (new.a); END
CREATE TRIGGER tr AFTER INSERT ON t REFERENCING NEW TABLE AS nt OLD TABLE AS ot FOR EACH STATEMENT WHEN (1 = 1) BEGIN DELETE FROM u WHERE id IN (SELECT id FROM nt); END
CREATE TRIGGER tr ON t BEGIN SELECT 1; END
DROP TRIGGER IF EXISTS tr ON t CASCADE
SET TIME ZONE "Europe/Berlin"
SET TIME ZONE INTERVAL '1 day'
SET TIME ZONE +3
SET LOCAL TIME ZONE 'UTC'
EXPLAIN (ANALYZE off) SELECT 1
EXPLAIN (ANALYZE 1) SELECT 1
EXPLAIN (ANALYZE TRUE) SELECT 1
EXPLAIN (ANALYZE 'on') SELECT 1
EXPLAIN (ANALYZE 2) SELECT 1
EXPLAIN VERBOSE SELECT 1
EXPLAIN QUERY PLAN SELECT 1
EXPLAIN FORMAT JSON SELECT 1
EXPLAIN EXPLAIN SELECT 1
DESCRIBE SELECT 1
RELEASE sp
END
ABORT
BEGIN DEFERRED TRANSACTION
VACUUM
CREATE SEQUENCE s START 1
GRANT SELECT ON t TO bob
COPY t FROM '/tmp/x'
SHOW timezone
CREATE FUNCTION f() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql
SELECT TOP 5 a FROM t
SELECT HIGH_PRIORITY SQL_NO_CACHE a FROM t
SELECT AS VALUE a FROM t
SELECT * EXCLUDE (a) FROM t
SELECT * EXCEPT (a, b) FROM t
SELECT * REPLACE (a + 1 AS a) FROM t
SELECT * ILIKE 'a%' FROM t
SELECT a FROM t PREWHERE b > 1 WHERE c = 2
SELECT a FROM t START WITH p IS NULL CONNECT BY PRIOR id = p
SELECT a FROM t CLUSTER BY a
SELECT a FROM t DISTRIBUTE BY a SORT BY b DESC
SELECT a, row_number() OVER (ORDER BY a) AS rn FROM t QUALIFY rn = 1
FROM t SELECT a WHERE b > 1
FROM t
SELECT * FROM t CROSS APPLY f(t.a)
SELECT * FROM t OUTER APPLY f(t.a)
SELECT * FROM t LEFT SEMI JOIN u ON t.a = u.a
SELECT * FROM t ANTI JOIN u ON t.a = u.a
SELECT * FROM t ASOF JOIN u ON t.a = u.a
SELECT * FROM t STRAIGHT_JOIN u ON t.a = u.a
SELECT a REGEXP 'x', a NOT RLIKE 'y' FROM t
SELECT CONVERT(a, INT) FROM t
INSERT IGNORE INTO t VALUES (1)
INSERT OVERWRITE TABLE t SELECT * FROM u
INSERT INTO t SET a = 1, b = 2
INSERT INTO t PARTITION (p1) VALUES (1)
INSERT LOW_PRIORITY INTO t VALUES (1)
INSERT INTO t VALUES (1) AS new ON DUPLICATE KEY UPDATE a = new.a
SELECT * EXCEPT (SELECT 1)
SELECT /*+ INDEX(t i) */ a FROM t
INSERT /*+ APPEND */ INTO t VALUES (1)
UPDATE /*+ hint */ t SET a = 1
DELETE /*+ hint */ FROM t
SELECT a FROM t FOR XML PATH('row'), ROOT('rows')
SELECT a FROM t SETTINGS max_threads = 8
SELECT a FROM t FORMAT JSON
SELECT a FROM t ORDER BY a WITH FILL FROM 1 TO 10 STEP 2
SELECT a FROM t ORDER BY a WITH FILL INTERPOLATE (b AS b + 1)
SELECT a FROM t LIMIT 1 BY a
SELECT * FROM t GLOBAL JOIN u ON t.a = u.a
TRUNCATE t PARTITION (p1)
TRUNCATE TABLE t ON CLUSTER c1
INSERT INTO t SETTINGS async_insert = 1 VALUES (1)
INSERT INTO t FORMAT CSV
SELECT ((SELECT 1) + 1), x IN ((SELECT 1), 2), coalesce((SELECT 1), 0), abs((SELECT 1)), f((SELECT a FROM t) * 2)
SELECT x = ANY ((SELECT 1) || ARRAY[2]), (((SELECT 1))), x IN ((SELECT 1)), f(SELECT 1)
SELECT doc @@ "_tz" '$.a', doc @? "_TZ" '$.a' FROM t
SELECT 1 UNION BY NAME SELECT 2
SELECT 1 UNION ALL BY NAME SELECT 2 ORDER BY 1
SELECT a FROM t GROUP BY a WITH ROLLUP WITH TOTALS
SELECT * FROM t WITH (NOLOCK, INDEX(i))
SELECT * FROM t FOR SYSTEM_TIME AS OF now() - INTERVAL '1 day'
SELECT * FROM t PARTITION (p0, p1) AS x USE INDEX (i) FORCE KEY FOR ORDER BY (k)
SELECT * FROM t IGNORE INDEX (i) TABLESAMPLE bernoulli (10)
SELECT a FROM t LATERAL VIEW OUTER explode(b) x AS c, d LATERAL VIEW explode(e) y WHERE a > 1
SELECT quantiles(0.5, 0.9)(DISTINCT x), f()(x)
SELECT listagg(x, ',' ON OVERFLOW TRUNCATE '...' WITHOUT COUNT), listagg(x ON OVERFLOW ERROR), listagg(x ON OVERFLOW TRUNCATE)
SELECT json_object('a', 1 ABSENT ON NULL RETURNING jsonb), json_array(1 NULL ON NULL), any_value(x HAVING MAX y)
INSERT INTO TABLE FUNCTION remote('x', db.t) (a) VALUES (1)
SELECT f(x).*, (a).* EXCLUDE (b) FROM t
DELETE FROM t RETURNING (t).*
SELECT 1 |> WHERE x |> SELECT f(a, b)
SELECT (SELECT 1 |> WHERE x > (1))
SELECT CEIL(x TO DAY), FLOOR(x TO day), EXTRACT(WEEK(MONDAY) FROM ts), CAST(a AS TEXT FORMAT 'x'), TRY_CAST(a AS INT FORMAT 'x' || 'y') FROM t
SELECT x IN UNNEST(ARRAY[1]), x NOT IN UNNEST(ARRAY[1]) AND y, a + 1 MEMBER OF(b -> 'k'), MATCH (a, b) AGAINST ('x' IN BOOLEAN MODE), match(a) FROM t
SELECT a FROM t, u WHERE t.a = u.a (+) AND f(a) (+) = 1 AND a IS NOT NFKC NORMALIZED
SELECT * FROM t PIVOT (sum(a) FOR b IN (1, 2)) AS p, t AS x UNPIVOT (a FOR b IN (c, d)) p MATCH_RECOGNIZE (PATTERN (a) DEFINE a AS true)
SELECT * FROM TABLE(f(1)) AS x JOIN XMLTABLE('/a' PASSING x COLUMNS a INT) AS y ON true
CREATE TABLE t (a INT COMMENT 'x' NOT NULL, b TIMESTAMP ON UPDATE now(), c INT REFERENCES p ON UPDATE CASCADE)
SELECT _utf8'abc', a || _latin1 'x''y' FROM t
SELECT * FROM numbers(10, SETTINGS max_threads = 1) AS n, numbers(SETTINGS a = 1, b = 2)
SELECT STRUCT(1 AS a, 'x' AS b), struct(a) FROM t
SELECT a XOR b OR c XOR NOT d, a * b DIV c, a xor, b div FROM t WHERE a xor (b) AND c div 2 > 1
CREATE INDEX i ON t (a xor NULLS FIRST, b div DESC, c xor)
SELECT CONVERT(a USING utf8mb4), convert('x' USING "latin1"), CONVERT(a, CHAR) FROM t
SELECT src:customer[0].name::TEXT, a:"b c".d, -a:b, (a + 1):b[c].e, a[1:b], a[x:y], a[x:] FROM t WHERE a:b = 1
SELECT {'a': 1, b: {"c": x:y}}, MAP {a || 'k': 1 + 2, 'z': NULL}, MAP {}, {}, map, map(1) FROM t WHERE {'a': 1} = MAP {a: b}
SELECT list_transform(l, lambda x: x + 1), list_reduce(l, LAMBDA acc, "x": acc || x:k) AS r, lambda, lambda x, y, NOT lambda z: a AND b FROM t
SELECT * FROM c, c.c_orders[0].items AS o, t['k'][1 + 1]."x y" JOIN u[0] ON true WHERE a[1] = 1
UPDATE t[0] SET a = 1
SELECT a, b EXCLUDE (c, d) FROM t WHERE a > 1
SELECT *, a + 1 AS x EXCLUDE "c" INTO n FROM t UNION SELECT a exclude, b exclude FROM u
SELECT * EXCLUDE "a b", a EXCLUDE "c d" FROM t
WITH c AS (SELECT 1) FROM x SELECT a IS NOT DISTINCT FROM b, (SELECT 1 FROM y) FROM c WHERE a > 1
WITH c AS MATERIALIZED (SELECT 1) FROM x, d (a) AS NOT MATERIALIZED (SELECT 2) FROM "y z" VALUES (1)
WITH c AS (SELECT 1) FROM x UPDATE t SET a = 1
WITH c AS (SELECT 1) FROM c SELECT a IS DISTINCT FROM b WHERE a > 1 UNION SELECT a FROM c
WITH c AS (SELECT 1) FROM c SELECT * SORT BY a WITH FILL FROM 1
CREATE TRIGGER tr AFTER INSERT ON a FOR EACH ROW INSERT INTO log VALUES (NEW.id)
CREATE TRIGGER tr BEFORE UPDATE ON a FOR EACH ROW WHEN (NEW.qty > 0) UPDATE b SET n = n + 1
CREATE TRIGGER tr AFTER INSERT ON a REFERENCING NEW TABLE AS ins FOR EACH STATEMENT INSERT INTO log SELECT count(*) FROM ins
