-- The shop's sales database: products and the sales of two sales teams ("agents").
CREATE TABLE products (
    product_id INTEGER PRIMARY KEY,
    name       TEXT NOT NULL,
    category   TEXT NOT NULL,
    price      REAL NOT NULL
);

CREATE TABLE sales (
    sale_id    INTEGER PRIMARY KEY,
    sale_date  TEXT NOT NULL,
    product    TEXT NOT NULL,
    units      INTEGER NOT NULL,
    revenue    REAL NOT NULL,
    agent_id   TEXT NOT NULL
);

INSERT INTO products VALUES
    (1, 'Volt 2', 'e-bike', 2499.0),
    (2, 'Trail 5', 'e-bike', 3199.0),
    (3, 'City 3', 'e-bike', 1899.0),
    (4, 'Aero helmet', 'accessory', 89.0),
    (5, 'Lock Pro', 'accessory', 59.0),
    (6, 'Battery 500 Wh', 'spare part', 649.0);

INSERT INTO sales VALUES
    (1, '2024-01-08', 'Volt 2', 4, 9996.0, 'north'),
    (2, '2024-01-15', 'City 3', 6, 11394.0, 'north'),
    (3, '2024-01-22', 'Aero helmet', 15, 1335.0, 'north'),
    (4, '2024-02-05', 'Volt 2', 3, 7497.0, 'north'),
    (5, '2024-02-12', 'Lock Pro', 22, 1298.0, 'north'),
    (6, '2024-02-19', 'Trail 5', 2, 6398.0, 'north'),
    (7, '2024-03-04', 'City 3', 5, 9495.0, 'north'),
    (8, '2024-03-11', 'Aero helmet', 11, 979.0, 'north'),
    (9, '2024-03-18', 'Battery 500 Wh', 3, 1947.0, 'north'),
    (10, '2024-01-09', 'Trail 5', 7, 22393.0, 'south'),
    (11, '2024-01-16', 'Lock Pro', 30, 1770.0, 'south'),
    (12, '2024-02-06', 'Volt 2', 9, 22491.0, 'south'),
    (13, '2024-02-13', 'Aero helmet', 25, 2225.0, 'south'),
    (14, '2024-03-05', 'Trail 5', 6, 19194.0, 'south'),
    (15, '2024-03-12', 'Battery 500 Wh', 4, 2596.0, 'south');
